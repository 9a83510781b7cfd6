// The worker's thread: passes run on the thread the object was moved to, one at a time, and
// waitForEnd() returns only once the pass has ended.
#include "workerthread.h"

#include <QObject>
#include <QtTest>

#include <atomic>
#include <future>

class WorkerThreadTest : public QObject
{
    Q_OBJECT

private slots:
    void passesRunOneAtATimeOnTheObjectsThread();
    void endsIdleWithTheObject();
};

void WorkerThreadTest::passesRunOneAtATimeOnTheObjectsThread()
{
    QObject worker;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> passes{0};
    std::atomic<QThread*> ranOn{nullptr};
    WorkerThread runner(&worker, [&] {
        ranOn.store(QThread::currentThread());
        if (passes.fetch_add(1) == 0)
            released.wait();  // the first pass runs until the test lets it end
    });
    QVERIFY(worker.thread() != QThread::currentThread());
    QVERIFY(!runner.isRunning());
    QVERIFY(runner.waitForEnd(0));

    QVERIFY(runner.start());
    QVERIFY(runner.isRunning());
    QVERIFY(!runner.start());  // one pass at a time
    QVERIFY(!runner.waitForEnd(50));
    release.set_value();
    QVERIFY(runner.waitForEnd());
    QVERIFY(!runner.isRunning());
    QCOMPARE(passes.load(), 1);
    QCOMPARE(ranOn.load(), worker.thread());

    // Started again after its end: another pass on the same thread.
    QVERIFY(runner.start());
    QVERIFY(runner.waitForEnd(10000));
    QCOMPARE(passes.load(), 2);
    QCOMPARE(ranOn.load(), worker.thread());
}

void WorkerThreadTest::endsIdleWithTheObject()
{
    std::atomic<int> passes{0};
    {
        QObject worker;
        WorkerThread runner(&worker, [&] { passes.fetch_add(1); });
        QVERIFY(runner.start());
        QVERIFY(runner.waitForEnd(10000));
    }
    // A runner never started ends as well, having run nothing.
    {
        QObject worker;
        WorkerThread runner(&worker, [&] { passes.fetch_add(1); });
    }
    QCOMPARE(passes.load(), 1);
}

QTEST_GUILESS_MAIN(WorkerThreadTest)
#include "tst_workerthread.moc"
