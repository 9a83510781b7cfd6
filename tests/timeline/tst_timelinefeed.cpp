// The timeline's summary fed by the real worker thread: live packets, a filter's rebuild, Clear,
// and the window's reads while the worker adds.
#include "capturestore.h"
#include "dataparse.h"
#include "filterreplay.h"
#include "interface.h"
#include "messages.h"
#include "packetqueue.h"
#include "packets.h"
#include "timelinecollector.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using testsupport::Bytes;

namespace {

using testsupport::sof;
using testsupport::token;

// A data packet of n counting bytes; with badCrc its CRC16 has one bit wrong.
Bytes dataBytes(uint8_t pid, int payload, bool badCrc = false)
{
    Bytes b = testsupport::data(pid, testsupport::counting(payload));
    if (badCrc)
        b[b.size() - 2] ^= 1;
    return b;
}

struct Timed {
    Bytes bytes;
    uint64_t t;
};

// A SOF; an IN on 27.1 answered by data with a bad CRC16 and an ACK; an OUT to 3.2 that is
// STALLed; two NAKed INs on 27.1; another SOF 125 us after the first.
std::vector<Timed> smallCapture()
{
    return {
        {sof(1), 1000},
        {token(Pid::IN, 27, 1), 2000},
        {dataBytes(Pid::DATA0, 8, true), 2500},
        {{Pid::ACK}, 3000},
        {token(Pid::OUT, 3, 2), 4000},
        {dataBytes(Pid::DATA1, 4), 4500},
        {{Pid::STALL}, 5000},
        {token(Pid::IN, 27, 1), 6000},
        {{Pid::NAK}, 6500},
        {token(Pid::IN, 27, 1), 7000},
        {{Pid::NAK}, 7500},
        {sof(2), 126000},
    };
}

QStringList lanes(const TimelineCollector& c)
{
    QStringList out;
    c.read([&](const TimelineSummary& s) {
        for (int i = 0; i < s.laneCount(); ++i) {
            const TimelineLane& l = s.lane(i);
            out << QStringLiteral("%1:%2 fails %3 crcs %4 naks %5")
                       .arg(QString::fromStdString(l.label()))
                       .arg(l.total.packets)
                       .arg(l.total.fails)
                       .arg(l.total.crcs)
                       .arg(l.total.naks);
        }
    });
    out.sort();
    return out;
}

}  // namespace

class TimelineFeedTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void liveCaptureFillsTheSummary();
    void filterRebuildStartsAfresh();
    void clearDropsTheOldCapture();
    void readsWhileTheWorkerAdds();

private:
    void settle();
    void push(const std::vector<Timed>& packets);

    CaptureStore held;  // the worker's store
    interface* worker = nullptr;
    TimelineCollector collector;
    std::atomic<int> changedCalls{0};
};

void TimelineFeedTest::initTestCase()
{
    testsupport::filterDebugLines(testsupport::DebugLines::Dropped);
    collector.setChanged([this] { changedCalls.fetch_add(1); });
    worker = new interface(held);
    worker->addPacketObserver(&collector);
}

void TimelineFeedTest::cleanupTestCase()
{
    delete worker;
}

void TimelineFeedTest::init()
{
    worker->data_proc_pause();
    QVERIFY(worker->waitForEnd(10000));
    held.clear();
    worker->start();
    settle();
}

void TimelineFeedTest::settle()
{
    QTRY_VERIFY_WITH_TIMEOUT(worker->isIdle(), 60000);
    // The worker tells its observers it ran out of packets before it counts as idle.
    QCoreApplication::processEvents();
}

void TimelineFeedTest::push(const std::vector<Timed>& packets)
{
    for (const Timed& p : packets)
        worker->queue().push(p.bytes.data(), p.bytes.size(), p.t);
}

void TimelineFeedTest::liveCaptureFillsTheSummary()
{
    push(smallCapture());
    settle();
    QTRY_COMPARE(lanes(collector), (QStringList{"27.1 IN:7 fails 0 crcs 1 naks 2", "3.2 OUT:3 fails 1 crcs 0 naks 0",
                                                "SOF:2 fails 0 crcs 0 naks 0"}));
    QVERIFY(collector.describes(held.current().get()));
    QVERIFY(changedCalls.load() > 0);
    // A click at 4 us in 3.2 OUT finds its token, store position 4; one at 4.6 us the first
    // packet of the next 4.096 us bucket, the data packet.
    collector.read([](const TimelineSummary& s) {
        PacketFacts probe;
        probe.address = 3;
        probe.endpoint = 2;
        probe.tokenPid = Pid::OUT;
        QCOMPARE(s.nearestPacket(s.laneOf(probe), 4000), 4u);
        QCOMPARE(s.nearestPacket(s.laneOf(probe), 4600), 5u);
        QCOMPARE(s.firstTime(), quint64(1000));
        QCOMPARE(s.lastTime(), quint64(126000));
    });
}

void TimelineFeedTest::filterRebuildStartsAfresh()
{
    push(smallCapture());
    settle();
    FilterSettings hideSofs;
    hideSofs.mask = 0x01;
    QVERIFY(filterReplay(worker, hideSofs, [] {}));
    settle();
    QTRY_COMPARE(lanes(collector), (QStringList{"27.1 IN:7 fails 0 crcs 1 naks 2", "3.2 OUT:3 fails 1 crcs 0 naks 0"}));
    FilterSettings all;
    QVERIFY(filterReplay(worker, all, [] {}));
    settle();
    QTRY_COMPARE(lanes(collector).size(), 3);
}

void TimelineFeedTest::clearDropsTheOldCapture()
{
    push(smallCapture());
    settle();
    QTRY_VERIFY(collector.describes(held.current().get()));
    // Clear as the window does it: a new store, the summary emptied.
    held.clear();
    collector.clear();
    QVERIFY(!collector.describes(held.current().get()));
    QCOMPARE(lanes(collector), QStringList());
    push({{token(Pid::OUT, 9, 1), 50000}, {dataBytes(Pid::DATA0, 2), 50500}, {{Pid::ACK}, 51000}});
    settle();
    QTRY_COMPARE(lanes(collector), QStringList{"9.1 OUT:3 fails 0 crcs 0 naks 0"});
    QVERIFY(collector.describes(held.current().get()));
}

// The window reads (as its redraws do) while the worker decodes and adds; every packet arrives.
void TimelineFeedTest::readsWhileTheWorkerAdds()
{
    constexpr int kTransactions = 20000;
    std::thread capture([queue = &worker->queue()] {
        for (int i = 0; i < kTransactions; ++i) {
            const uint64_t t = 1000 + uint64_t(i) * 3000;
            const Bytes in = token(Pid::IN, 5, 1);
            const Bytes data = dataBytes(Pid::DATA0, 16);
            const uint8_t ack = Pid::ACK;
            queue->push(in.data(), in.size(), t);
            queue->push(data.data(), data.size(), t + 500);
            queue->push(&ack, 1, t + 1000);
        }
    });
    uint64_t seen = 0;
    double lastSum = 0;
    while (seen < uint64_t(3 * kTransactions)) {
        collector.read([&](const TimelineSummary& s) {
            seen = s.packets();
            if (s.laneCount() > 0) {
                std::vector<TimelineColumn> cols(100);
                s.columns(0, 0, 1e6, 100, cols.data());
                double sum = 0;
                for (const TimelineColumn& c : cols)
                    sum += c.packets;
                QVERIFY(sum >= lastSum);
                lastSum = sum;
            }
        });
        std::this_thread::yield();
    }
    capture.join();
    settle();
    QCOMPARE(lanes(collector), QStringList{"5.1 IN:60000 fails 0 crcs 0 naks 0"});
}

QTEST_GUILESS_MAIN(TimelineFeedTest)
#include "tst_timelinefeed.moc"
