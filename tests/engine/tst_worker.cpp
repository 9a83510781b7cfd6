// The capture worker with its real thread, the real decoder and three real tree models.
#include "capturelibrary.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "interface.h"
#include "messages.h"
#include "packetqueue.h"

#include <QtTest>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <dirent.h>
#include <unistd.h>

using Bytes = std::vector<unsigned char>;

namespace {

Bytes sof(int frame)
{
    return {0xA5, uchar(frame & 0xFF), uchar((frame >> 8) & 0x07)};
}

// The worker whose live queue push() fills.
interface* liveWorker = nullptr;

void push(const Bytes& p, uint64_t ts)
{
    liveWorker->queue().push(p.data(), p.size(), ts);
}

void store(const Bytes& p, unsigned long ts)
{
    liveWorker->store().append(p.data(), uint32_t(p.size()), ts);
}

// Waits, handling no events, until done() holds; false after ten seconds.
template <typename Done>
bool waitWithoutEvents(Done done)
{
    for (int i = 0; i < 10000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

size_t queued()
{
    return liveWorker->queue().liveCount();
}

// The raw text ("A5 01 00") of every block in the packet view, top to bottom.
QStringList rawColumn(const CustomTreeModel* model)
{
    QStringList out;
    for (int i = 0; i < model->rowCount(); ++i) {
        const CellTable t = model->index(i, 0).data(Qt::UserRole).value<CellTable>();
        QString raw;
        for (const CellRow& line : t)
            for (const CellMap& c : line)
                if (c.value("key") == QLatin1String("Raw"))
                    raw = c.value("value");
        out << raw;
    }
    return out;
}

// CPU time (user + system, in clock ticks) of the thread of this process with the given name.
long threadTicks(const QString& name)
{
    DIR* dir = opendir("/proc/self/task");
    long ticks = -1;
    while (dirent* e = readdir(dir)) {
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string n;
        if (!std::getline(comm, n) || QString::fromStdString(n) != name)
            continue;
        std::ifstream statFile(task + "/stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = std::stol(field);
            if (i == 15)
                stime = std::stol(field);
        }
        ticks = utime + stime;
    }
    closedir(dir);
    return ticks;
}

}  // namespace

class WorkerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void packetsReachTheModels();
    void replayComesBeforeLiveAndIsNotStored();
    void replayReleasesHeldBackPackets();
    void replayOfEmptyStore();
    void pauseKeepsLivePackets_data();
    void pauseKeepsLivePackets();
    void pauseStopsReplay_data();
    void pauseStopsReplay();
    void stopDrainsQueues();
    void fullQueueBlocksProducer();
    void longPacketsAreCut();
    void idleWorkerSleeps();
    void libraryHeldUpByTheQueueStillAnswers_data();
    void libraryHeldUpByTheQueueStillAnswers();
    void batchesWaitForTheViews_data();
    void batchesWaitForTheViews();

private:
    // Waits until every queued packet is decoded and every emitted row has reached its model.
    void settle();
    void stopWorker();
    void restartFresh();
    void clearModels();
    QStringList frames(int from, int to);

    CaptureStore capture;
    interface* worker = nullptr;
    CustomTreeModel* image = nullptr;
    CustomTreeModel* data = nullptr;
    CustomTreeModel* parse = nullptr;
    RowFeed* feed = nullptr;
    QString status;
};

void WorkerTest::initTestCase()
{
    // The worker's debug lines come from its own threads, at any moment of the test run; the
    // test logger is not made for that. Warnings come from this thread and are kept.
    testsupport::filterDebugLines(testsupport::DebugLines::Dropped);
    registerCellMetaTypes();
    image = new CustomTreeModel(this);
    data = new CustomTreeModel(this);
    parse = new CustomTreeModel(this);
    worker = new interface(capture);
    liveWorker = worker;
    connect(
        worker, &interface::state_msg_snd, this, [this](QString msg) { status = msg; }, Qt::QueuedConnection);
    feed = connectWorkerRows(worker, image, data, parse);
}

void WorkerTest::cleanupTestCase()
{
    delete worker;
}

void WorkerTest::init()
{
    restartFresh();
    capture.clear();
    clearModels();
}

void WorkerTest::settle()
{
    QTRY_VERIFY_WITH_TIMEOUT(worker->isIdle(), 60000);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

void WorkerTest::stopWorker()
{
    worker->stopThread();
    QVERIFY(worker->waitForEnd(10000));
}

// What a filter change does to the worker: pause, end the thread, start it again.
void WorkerTest::restartFresh()
{
    worker->data_proc_pause();
    QVERIFY(worker->waitForEnd(2000));
    worker->start();
    settle();
}

void WorkerTest::clearModels()
{
    QCoreApplication::sendPostedEvents();
    image->clearAll();
    data->clearAll();
    parse->clearAll();
    status.clear();
}

QStringList WorkerTest::frames(int from, int to)
{
    QStringList out;
    for (int f = from; f <= to; ++f)
        out << QStringLiteral("A5 %1 00").arg(f, 2, 16, QLatin1Char('0')).toUpper();
    return out;
}

void WorkerTest::packetsReachTheModels()
{
    // A SOF, then GET_DESCRIPTOR(device) on device 0: setup, data and status stage.
    const std::vector<Bytes> packets = {
        sof(1),
        {0x2D, 0x00, 0x10},
        {0xC3, 0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00, 0xE0, 0xF4},
        {0xD2},
        {0x69, 0x00, 0x10},
        {0x4B, 0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x34, 0x12,
         0x78, 0x56, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01, 0x00, 0x00},
        {0xD2},
        {0xE1, 0x00, 0x10},
        {0x4B, 0x00, 0x00},
        {0xD2},
    };
    for (size_t i = 0; i < packets.size(); ++i)
        push(packets[i], 1000 * (i + 1));
    settle();

    QCOMPARE(int(capture.size()), int(packets.size()));
    QCOMPARE(status, QStringLiteral("parsePackage: 10"));

    // Packet view: one block per packet, each with its child block.
    QCOMPARE(image->rowCount(), int(packets.size()));
    for (int i = 0; i < image->rowCount(); ++i)
        QCOMPARE(image->rowCount(image->index(i, 0)), 1);
    QCOMPARE(rawColumn(image).first(), QStringLiteral("A5 01 00"));
    QCOMPARE(rawColumn(image).last(), QStringLiteral("d2"));

    // Transfers view: the control transfer, its three transactions, their three packets each.
    QCOMPARE(data->rowCount(), 1);
    const QModelIndex transfer = data->index(0, 0);
    QCOMPARE(data->rowCount(transfer), 3);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(data->rowCount(data->index(i, 0, transfer)), 3);

    // Parse view: at least the request and the descriptor it returned.
    QVERIFY2(parse->rowCount() >= 2, qPrintable(QString::number(parse->rowCount())));
}

void WorkerTest::replayComesBeforeLiveAndIsNotStored()
{
    stopWorker();
    for (int f = 1; f <= 3; ++f)
        store(sof(f), f);
    push(sof(10), 10);
    push(sof(11), 11);
    worker->save_package_proc();
    QVERIFY(worker->replayPending());  // the store's range waits for the worker

    worker->start();
    settle();
    QCOMPARE(rawColumn(image), frames(1, 3) + frames(10, 11));
    QCOMPARE(status, QStringLiteral("parsePackage: 5"));
    QCOMPARE(int(capture.size()), 3 + 2);
}

void WorkerTest::replayReleasesHeldBackPackets()
{
    // A transaction cut off by the end of the capture: its token and data wait for a handshake.
    store(sof(1), 1);
    store({0x69, 0x81, 0x00}, 2);
    store({0x4B, 0x01, 0x02, 0x03, 0x04}, 3);
    worker->save_package_proc();
    settle();
    QCOMPARE(rawColumn(image), (QStringList{"A5 01 00", "69 81 00", "4B 01 02 03 04"}));
    QCOMPARE(status, QStringLiteral("parsePackage: 3"));
    QCOMPARE(worker->decoder().PrePackageGetSize(), 0);
}

void WorkerTest::replayOfEmptyStore()
{
    worker->save_package_proc();
    QTRY_VERIFY(!worker->replayPending());
    settle();
    QCOMPARE(image->rowCount(), 0);
    QCOMPARE(status, QString());
}

void WorkerTest::pauseKeepsLivePackets_data()
{
    QTest::addColumn<bool>("workerRunning");
    QTest::newRow("worker stopped, replay queued") << false;
    QTest::newRow("worker decoding") << true;
}

void WorkerTest::pauseKeepsLivePackets()
{
    QFETCH(bool, workerRunning);
    const int live = 20000;

    push(sof(1), 0);
    settle();
    const dataParse* old = &worker->decoder();
    QCOMPARE(old->get_package_count(), 1u);

    stopWorker();
    if (!workerRunning) {
        store(sof(2), 0);
        worker->save_package_proc();
        QVERIFY(worker->replayPending());
    }
    for (int i = 1; i <= live; ++i)
        push(sof(i), uint64_t(i));
    if (workerRunning)
        worker->start();

    worker->data_proc_pause();
    QVERIFY(!worker->replayPending());
    QCOMPARE(queued(), size_t(0));
    QCOMPARE(worker->decoder().get_package_count(), 0u);

    // Every live packet is in the store, once and in order, decoded or not.
    const std::vector<UsbPacket> stored = capture.snapshot();
    const size_t first = stored.size() - live;
    QCOMPARE(stored.size(), size_t(workerRunning ? 1 + live : 2 + live));
    for (int i = 0; i < live; ++i)
        QCOMPARE(stored[first + i].timestamp, uint64_t(i + 1));

    QVERIFY(worker->waitForEnd(2000));
    worker->start();
    settle();
}

void WorkerTest::pauseStopsReplay_data()
{
    QTest::addColumn<bool>("blocked");
    QTest::newRow("replay waiting for a stopped worker") << true;
    QTest::newRow("replay just started") << false;
}

void WorkerTest::pauseStopsReplay()
{
    QFETCH(bool, blocked);
    const int n = blocked ? int(kQueueCapacity) + 5 : 5;
    for (int i = 0; i < n; ++i)
        store(sof(i & 0x7FF), i);

    if (blocked)
        stopWorker();
    worker->save_package_proc();
    if (blocked)
        QVERIFY(worker->replayPending());
    worker->data_proc_pause();
    QVERIFY(!worker->replayPending());
    QCOMPARE(int(capture.size()), n);

    QVERIFY(worker->waitForEnd(2000));
    clearModels();
    worker->start();
    settle();
    QCOMPARE(image->rowCount(), 0);  // nothing left of the stopped replay, no second one

    if (!blocked) {
        worker->save_package_proc();
        settle();
        QCOMPARE(image->rowCount(), n);
    }
}

void WorkerTest::stopDrainsQueues()
{
    stopWorker();
    for (int f = 1; f <= 3; ++f)
        store(sof(f), f);
    worker->save_package_proc();
    for (int f = 10; f <= 14; ++f)
        push(sof(f), f);

    worker->start();
    worker->stopThread();
    QVERIFY(worker->waitForEnd(10000));
    QVERIFY(!worker->replayPending());
    QCOMPARE(queued(), size_t(0));
    QCOMPARE(int(capture.size()), 3 + 5);
    QCoreApplication::sendPostedEvents();
    QCOMPARE(rawColumn(image), frames(1, 3) + frames(10, 14));

    worker->start();
    settle();
}

void WorkerTest::fullQueueBlocksProducer()
{
    const Bytes p = sof(1);
    auto produce = [&](uint64_t ts) { push(p, ts); };

    // Rows of 100 000 packets are not what this test is about.
    worker->blockSignals(true);
    stopWorker();
    for (size_t i = 0; i < kQueueCapacity; ++i)
        produce(i);
    std::atomic<bool> pushed{false};
    std::thread extra([&] {
        produce(kQueueCapacity);
        pushed = true;
    });
    QTest::qWait(100);
    QVERIFY(!pushed);
    QCOMPARE(queued(), kQueueCapacity);

    worker->start();
    extra.join();
    settle();
    worker->blockSignals(false);
    QCOMPARE(worker->decoder().get_package_count(), uint32_t(kQueueCapacity + 1));
    QCOMPARE(int(capture.size()), int(kQueueCapacity + 1));
}

void WorkerTest::longPacketsAreCut()
{
    // The handler is called from the worker's threads too.
    static std::atomic<int> warnings;
    warnings = 0;
    static std::atomic<QtMessageHandler> previous;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
        if (type == QtWarningMsg && msg.contains(QLatin1String("cut to 4096 bytes")))
            ++warnings;
        previous.load()(type, ctx, msg);
    });
    Bytes big(5000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uchar(i * 7);
    big[0] = 0xC3;
    push(big, 1);
    push(Bytes(70000, 0x4B), 2);
    settle();
    qInstallMessageHandler(previous.load());

    QCOMPARE(warnings.load(), 1);
    const std::vector<UsbPacket> stored = capture.snapshot();
    QCOMPARE(stored.size(), size_t(2));
    QCOMPARE(stored[0].length, 4096);
    QVERIFY(stored[0].bytes == Bytes(big.begin(), big.begin() + 4096));
    QCOMPARE(stored[1].length, 4096);
}

void WorkerTest::idleWorkerSleeps()
{
    // Qt names a thread after its object name once the thread runs.
    QTRY_VERIFY(threadTicks(QStringLiteral("worker")) >= 0);
    const long before = threadTicks(QStringLiteral("worker"));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long used = threadTicks(QStringLiteral("worker")) - before;
    const long perSecond = sysconf(_SC_CLK_TCK);
    QVERIFY2(used * 20 <= perSecond, qPrintable(QStringLiteral("%1 of %2 ticks").arg(used).arg(perSecond)));
}

void WorkerTest::libraryHeldUpByTheQueueStillAnswers_data()
{
    QTest::addColumn<bool>("blocked");
    QTest::newRow("its capture thread waits for room in the live queue") << true;
    QTest::newRow("it does not return") << false;
}

// A library call whose thread waits for room in the full live queue is waiting for the worker,
// not failing to answer: it is not judged until the worker makes room. A call that simply does
// not return is reported once its answer time has passed.
void WorkerTest::libraryHeldUpByTheQueueStillAnswers()
{
    QFETCH(bool, blocked);
    worker->blockSignals(true);
    stopWorker();
    const Bytes p = sof(1);
    for (size_t i = 0; i < kQueueCapacity; ++i)
        push(p, i);
    std::atomic<bool> release{false};

    LibraryCalls calls(&worker->queue());
    QSignalSpy answered(&calls, &LibraryCalls::answered);
    QSignalSpy notAnswering(&calls, &LibraryCalls::notAnsweringInTime);
    if (!blocked)
        QTest::ignoreMessage(QtWarningMsg, "the capture library does not answer");
    QVERIFY(calls.call([&] {
        if (blocked) {
            push(p, kQueueCapacity);  // waits for room
        } else {
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return QStringLiteral("closed");
    }));
    QVERIFY(!calls.call([] { return QString(); }));  // one call at a time
    if (!blocked)
        QVERIFY(!calls.waitForAnswer(100));
    QTest::qWait(LibraryCalls::kAnswerTimeoutMs + 500);
    QCOMPARE(notAnswering.count(), blocked ? 0 : 1);
    QCOMPARE(calls.notAnswering(), !blocked);
    QVERIFY(answered.isEmpty());

    // Room in the queue, or the library's late answer: the answer is reported all the same.
    if (blocked)
        worker->start();
    else
        release = true;
    QTRY_COMPARE(answered.count(), 1);
    QCOMPARE(answered.at(0).at(0).toString(), QStringLiteral("closed"));
    QVERIFY(!calls.pending());
    if (!blocked)
        worker->start();
    settle();
    worker->blockSignals(false);
}

void WorkerTest::batchesWaitForTheViews_data()
{
    QTest::addColumn<bool>("cleared");
    QTest::newRow("taken by the views") << false;
    QTest::newRow("dropped by a clear") << true;
}

void WorkerTest::batchesWaitForTheViews()
{
    QFETCH(bool, cleared);
    // This thread handles no events, so the views take nothing: waves of packets a batch time
    // apart, two batches go out and the later waves wait in the worker's open batch.
    for (int wave = 0; wave < 4; ++wave) {
        for (int f = wave * 5 + 1; f <= wave * 5 + 5; ++f)
            push(sof(f), uint64_t(f) * 1000);
        QVERIFY(waitWithoutEvents([&] { return int(capture.size()) == (wave + 1) * 5 && queued() == 0; }));
        if (wave < 2)
            QVERIFY(waitWithoutEvents([&] { return worker->batchesOnTheirWay() == wave + 1; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * kBatchMilliseconds));
    QCOMPARE(worker->batchesOnTheirWay(), 2);
    QVERIFY(!worker->isIdle());  // rows not yet handed over

    if (!cleared) {
        settle();
        QCOMPARE(rawColumn(image), frames(1, 20));
        QCOMPARE(worker->batchesOnTheirWay(), 0);
        return;
    }
    // A Clear: the worker paused, the rows on their way dropped, the views and store emptied.
    worker->data_proc_pause();
    QCoreApplication::removePostedEvents(feed, QEvent::MetaCall);
    QCOMPARE(worker->batchesOnTheirWay(), 0);
    feed->clear();
    clearModels();
    capture.clear();
    QVERIFY(worker->waitForEnd(2000));
    worker->start();
    for (int f = 30; f <= 32; ++f)
        push(sof(f), uint64_t(f) * 1000);
    settle();
    QCOMPARE(rawColumn(image), frames(30, 32));
    QCOMPARE(worker->batchesOnTheirWay(), 0);
}

QTEST_MAIN(WorkerTest)
#include "tst_worker.moc"
