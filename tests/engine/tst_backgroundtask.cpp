// A background task: its function runs on another thread, its end is told on the object's
// thread after everything the function wrote; wait() takes the end, leave() gives a run up
// that may never return, and the object may go before that run ends.
#include "backgroundtask.h"

#include <QtTest>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

class BackgroundTaskTest : public QObject
{
    Q_OBJECT

private slots:
    void endIsToldOnTheObjectsThread();
    void waitTakesTheEnd();
    void leftRunEndsAloneAfterTheObject();
    void destructorWaitsForTheRun();
};

void BackgroundTaskTest::endIsToldOnTheObjectsThread()
{
    BackgroundTask task;
    QThread* ranOn = nullptr;
    int written = 0;  // plain memory: ThreadSanitizer checks the hand-over
    QList<QThread*> toldOn;
    QList<int> seen;
    connect(&task, &BackgroundTask::finished, this, [&] {
        toldOn << QThread::currentThread();
        seen << written;
    });
    for (int round = 1; round <= 2; ++round) {
        QVERIFY(task.run([&ranOn, &written, round] {
            ranOn = QThread::currentThread();
            written = round;
        }));
        QVERIFY(task.running());
        QVERIFY(!task.run([] {}));  // one run at a time
        QTRY_COMPARE(toldOn.size(), round);
        QVERIFY(!task.running());
    }
    QVERIFY(ranOn != QThread::currentThread());
    QCOMPARE(toldOn, (QList<QThread*>{QThread::currentThread(), QThread::currentThread()}));
    QCOMPARE(seen, (QList<int>{1, 2}));
}

void BackgroundTaskTest::waitTakesTheEnd()
{
    BackgroundTask task;
    QSignalSpy finished(&task, &BackgroundTask::finished);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    int written = 0;
    QVERIFY(task.run([released, &written] {
        released.wait();
        written = 7;
    }));
    QVERIFY(!task.wait(20));  // still held
    QVERIFY(task.running());
    release.set_value();
    QVERIFY(task.wait());
    QVERIFY(!task.running());
    QCOMPARE(written, 7);
    QVERIFY(task.wait(0));  // nothing out
    // The end event posted meanwhile tells nothing: the end was taken by wait().
    QCoreApplication::sendPostedEvents(&task);
    QCOMPARE(finished.count(), 0);

    // A run started after a wait is told as usual.
    QVERIFY(task.run([] {}));
    QTRY_COMPARE(finished.count(), 1);
}

void BackgroundTaskTest::leftRunEndsAloneAfterTheObject()
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto held = std::make_shared<int>(1);
    const std::weak_ptr<int> heldByRun = held;
    int told = 0;
    {
        auto* task = new BackgroundTask;
        connect(task, &BackgroundTask::finished, this, [&told] { ++told; });
        QVERIFY(task->run([released, held] { released.wait(); }));
        held.reset();
        task->leave();
        QVERIFY(!task->running());
        // Another run may start while the left one still runs.
        QVERIFY(task->run([] {}));
        QTRY_COMPARE(told, 1);  // the second run's end only
        delete task;
    }
    QVERIFY(!heldByRun.expired());  // the left run still holds what it uses
    release.set_value();
    // It ends by itself and releases what it held, posting nothing to the object gone (which
    // AddressSanitizer would catch).
    QTRY_VERIFY(heldByRun.expired());
    QCoreApplication::processEvents();
    QCOMPARE(told, 1);
}

void BackgroundTaskTest::destructorWaitsForTheRun()
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> returned{false};
    std::thread releaser;
    {
        BackgroundTask task;
        QVERIFY(task.run([released, &returned] {
            released.wait();
            returned.store(true);
        }));
        releaser = std::thread([&release] { release.set_value(); });
    }
    QVERIFY(returned.load());
    releaser.join();
}

QTEST_GUILESS_MAIN(BackgroundTaskTest)
#include "tst_backgroundtask.moc"
