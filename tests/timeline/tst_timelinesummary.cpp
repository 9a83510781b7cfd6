// The timeline's summary: lanes, sums per column at every zoom, marks, the nearest packet.
#include "timelinesummary.h"
#include "usbrecords.h"

#include <QtTest>

#include <algorithm>
#include <numeric>

namespace {

// Facts of a three-byte token with a good CRC. tokenPid, address and endpoint decide which lane a
// packet belongs to; answer() copies them so that the rest of a transaction follows its token.
PacketFacts token(uint64_t t, uint8_t pid, uint8_t address, uint8_t endpoint, uint32_t position = 0)
{
    PacketFacts f;
    f.timestamp = t;
    f.position = position;
    f.length = 3;
    f.pid = pid;
    f.kind = PacketFacts::Token;
    f.tokenPid = pid;
    f.address = address;
    f.endpoint = endpoint;
    f.crc = PacketFacts::CrcGood;
    return f;
}

// A data packet or handshake of the transaction token opened.
PacketFacts answer(const PacketFacts& tokenFacts, uint64_t t, uint8_t pid, uint32_t length, uint32_t position = 0)
{
    // Starting from a copy keeps the token's address, endpoint and tokenPid, which puts the answer
    // in the same lane although its own PID differs.
    PacketFacts f = tokenFacts;
    f.timestamp = t;
    f.position = position;
    f.pid = pid;
    f.length = length;
    // The length decides the kind: a single byte is a handshake, which has no CRC, and anything
    // longer is a data packet with a good one. Pass 10 or 67 for data, 1 for ACK, NAK, NYET or
    // STALL.
    f.kind = length == 1 ? PacketFacts::Handshake : PacketFacts::Data;
    f.crc = length == 1 ? PacketFacts::NoCrc : PacketFacts::CrcGood;
    return f;
}

// A start-of-frame belongs to no device, so the token's address, endpoint and tokenPid are taken
// away again.
PacketFacts sof(uint64_t t, uint32_t position = 0)
{
    PacketFacts f = token(t, Pid::SOF, 0, 0, position);
    f.tokenPid = 0;
    f.address = f.endpoint = PacketFacts::kNone;
    return f;
}

// Gives the lanes as "label:packets", such as "27.1 IN:3", sorted by order(). Lane indexes need
// not follow the order of display, so the tests compare this list instead.
QStringList labels(const TimelineSummary& s)
{
    std::vector<int> order(size_t(s.laneCount()));
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return s.lane(a).order() < s.lane(b).order(); });
    QStringList out;
    for (int i : order)
        out << QStringLiteral("%1:%2").arg(QString::fromStdString(s.lane(i).label())).arg(s.lane(i).total.packets);
    return out;
}

// Sums of a lane over n columns from t0.
std::vector<TimelineColumn> columns(const TimelineSummary& s, int lane, double t0, double ns, int n)
{
    std::vector<TimelineColumn> out = std::vector<TimelineColumn>(size_t(n));
    s.columns(lane, t0, ns, n, out.data());
    return out;
}

// Three lanes over one second: 3.1 IN busy in the first 10 ms, 5.2 OUT in the last 10 ms,
// SOFs all along, one STALL on 3.1 IN at 5 ms, a bad CRC on 5.2 OUT at 995 ms, NAKs on 3.1 IN.
std::vector<PacketFacts> busyEarlyAndLatePackets()
{
    // Positions are handed out at the end, once the packets are in time order.
    uint32_t position = 0;
    std::vector<PacketFacts> all;
    // The end is included: 1000000000 / 125000 + 1 = 8001 SOFs.
    for (uint64_t t = 0; t <= 1000000000; t += 125000)
        all.push_back(sof(t));
    // 500 transactions. The first 100 are NAKed, one is STALLed and 399 carry data with an ACK, so
    // the lane gets 100 * 2 + 2 + 399 * 3 = 1399 packets.
    for (uint64_t t = 1000; t < 10000000; t += 20000) {
        const PacketFacts in = token(t, Pid::IN, 3, 1);
        all.push_back(in);
        // This time must lie on the loop's grid or the STALL never happens: 1000 + 250 * 20000 =
        // 5001000. The handshake follows at 5001500, the time that marksStayWhereTheyHappened()
        // looks for.
        if (t == 5001000) {
            all.push_back(answer(in, t + 500, Pid::STALL, 1));
        } else if (t < 2000000) {
            all.push_back(answer(in, t + 500, Pid::NAK, 1));
        } else {
            all.push_back(answer(in, t + 500, Pid::DATA1, 67));
            all.push_back(answer(in, t + 3000, Pid::ACK, 1));
        }
    }
    // 500 transactions of 3 + 515 + 1 = 519 bytes. The one at 995000000 is the 251st, and its data
    // packet, stamped 995000500, carries the bad CRC.
    for (uint64_t t = 990000000; t < 1000000000; t += 20000) {
        const PacketFacts out = token(t, Pid::OUT, 5, 2);
        all.push_back(out);
        PacketFacts data = answer(out, t + 500, Pid::DATA0, 515);
        if (t == 995000000)
            data.crc = PacketFacts::CrcBad;
        all.push_back(data);
        all.push_back(answer(out, t + 9000, Pid::ACK, 1));
    }
    // Stable, so that packets with equal times stay in the order they were generated: at 990 ms
    // the SOF comes before the OUT token.
    std::stable_sort(all.begin(), all.end(),
                     [](const PacketFacts& a, const PacketFacts& b) { return a.timestamp < b.timestamp; });
    // Numbered after sorting, so positions rise with time as they would in a store: 0 to 10899.
    for (PacketFacts& f : all)
        f.position = position++;
    return all;
}

// Adds the packets one at a time; groupsAddAsOneByOne() covers the call that takes a whole group.
void busyEarlyAndLate(TimelineSummary& s)
{
    for (const PacketFacts& f : busyEarlyAndLatePackets())
        s.add(f);
}

}  // namespace

// Each test fills a summary of its own, so they do not depend on each other. A slot ending in
// _data supplies the rows for the test of the same name.
class TimelineSummaryTest : public QObject
{
    Q_OBJECT

private slots:
    void lanes_data();
    void lanes();
    void columnsAddUpAtEveryZoom_data();
    void columnsAddUpAtEveryZoom();
    void busyEarlyAndLateStayApart();
    void marksStayWhereTheyHappened_data();
    void marksStayWhereTheyHappened();
    void nearestPacket_data();
    void nearestPacket();
    void timeRunningBackwards();
    void busSpeed_data();
    void busSpeed();
    void clearEmpties();
    void groupsAddAsOneByOne_data();
    void groupsAddAsOneByOne();
};

void TimelineSummaryTest::lanes_data()
{
    // The number picks the case in the switch of lanes(), so a new row needs a case there;
    // "expected" is in the form that labels() returns.
    QTest::addColumn<int>("sequence");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("IN transaction of 27.1") << 0 << QStringList{"27.1 IN:3"};
    QTest::newRow("control transfer on 0.0, both ways in one lane") << 1 << QStringList{"0.0:9"};
    QTest::newRow("IN and OUT of one endpoint number are two lanes") << 2 << QStringList{"4.2 IN:2", "4.2 OUT:3"};
    QTest::newRow("devices in address order, SOF and other traffic last")
        << 3 << QStringList{"2.1 IN:2", "9.3 OUT:3", "SOF:2", "Other:1"};
    QTest::newRow("PING goes to the OUT endpoint it asks about") << 4 << QStringList{"6.1 OUT:2"};
}

void TimelineSummaryTest::lanes()
{
    QFETCH(int, sequence);
    QFETCH(QStringList, expected);
    TimelineSummary s;
    uint64_t t = 1000;
    auto add = [&](const PacketFacts& f) { s.add(f); };
    switch (sequence) {
    case 0: {
        const PacketFacts in = token(t, Pid::IN, 27, 1);
        add(in);
        add(answer(in, t + 100, Pid::DATA0, 10));
        add(answer(in, t + 200, Pid::ACK, 1));
        break;
    }
    case 1:
        // Three transactions of three packets give "0.0:9". Endpoint 0 is used in both directions,
        // so its label has no IN or OUT, and the changing token PID must not open another lane.
        for (uint8_t pid : {Pid::SETUP, Pid::IN, Pid::OUT}) {
            const PacketFacts tk = token(t += 1000, pid, 0, 0);
            add(tk);
            add(answer(tk, t + 100, Pid::DATA1, 10));
            add(answer(tk, t + 200, Pid::ACK, 1));
        }
        break;
    // Same address and endpoint number, opposite directions: the direction is part of what tells
    // lanes apart here.
    case 2: {
        const PacketFacts in = token(t, Pid::IN, 4, 2);
        add(in);
        add(answer(in, t + 100, Pid::NAK, 1));
        const PacketFacts out = token(t + 1000, Pid::OUT, 4, 2);
        add(out);
        add(answer(out, t + 1100, Pid::DATA0, 10));
        add(answer(out, t + 1200, Pid::ACK, 1));
        break;
    }
    // Device 9 is added before device 2, yet 2.1 IN is expected first, so the order cannot come
    // from arrival.
    case 3: {
        add(sof(t));
        const PacketFacts out = token(t + 100, Pid::OUT, 9, 3);
        add(out);
        add(answer(out, t + 200, Pid::DATA0, 10));
        add(answer(out, t + 300, Pid::NYET, 1));
        const PacketFacts in = token(t + 400, Pid::IN, 2, 1);
        add(in);
        add(answer(in, t + 500, Pid::NAK, 1));
        add(sof(t + 125000));
        // Without a token PID, an address or an endpoint, the SPLIT fits no device and is counted
        // in "Other".
        PacketFacts split = token(t + 126000, Pid::SPLIT, 0, 0);
        split.tokenPid = 0;
        split.address = split.endpoint = PacketFacts::kNone;
        add(split);
        break;
    }
    case 4: {
        // The PING's handshake carries tokenPid PING as well, and both must land in the OUT lane.
        const PacketFacts ping = token(t, Pid::PING, 6, 1);
        add(ping);
        add(answer(ping, t + 100, Pid::ACK, 1));
        break;
    }
    }
    QCOMPARE(labels(s), expected);
}

void TimelineSummaryTest::columnsAddUpAtEveryZoom_data()
{
    // The widths run from below the finest bucket of 4096 ns to more than the whole capture, so
    // that different levels of the summary are read.
    QTest::addColumn<double>("nsPerColumn");
    QTest::newRow("finer than the finest bucket") << 1000.0;
    QTest::newRow("the finest bucket") << 4096.0;
    QTest::newRow("between two levels") << 50000.0;
    QTest::newRow("a millisecond") << 1e6;
    QTest::newRow("the whole second in ten columns") << 1e8;
    QTest::newRow("the whole second in one column") << 1.2e9;
}

// Whatever the zoom, the columns over the whole capture hold every packet and byte once.
void TimelineSummaryTest::columnsAddUpAtEveryZoom()
{
    QFETCH(double, nsPerColumn);
    TimelineSummary s;
    busyEarlyAndLate(s);
    // Starting 0.3 of a column early makes column edges cut through buckets, the hard case for
    // counting everything once.
    const double t0 = -0.3 * nsPerColumn;  // not on a bucket boundary
    // Up to the end of the last bucket of the level drawn.
    const double end = double(s.lastTime() + TimelineSummary::bucketWidth(TimelineSummary::levelFor(nsPerColumn)));
    // The added 1 rounds the division up, so that the last, partly filled column is included.
    const int n = int((end - t0) / nsPerColumn) + 1;
    for (int lane = 0; lane < s.laneCount(); ++lane) {
        const std::vector<TimelineColumn> cols = columns(s, lane, t0, nsPerColumn, n);
        // Columns hold fractions, because a bucket cut by a column edge is shared between its
        // neighbors; the sums are rounded before they are compared.
        double packets = 0, bytes = 0;
        // Marks are whole numbers and are repeated rather than divided. With 1000 ns columns a
        // 4096 ns bucket can touch six of them, so one STALL may count six times; the limit used
        // below is 2 + 8 = 10.
        uint64_t fails = 0, crcs = 0, naks = 0;
        for (const TimelineColumn& c : cols) {
            packets += c.packets;
            bytes += c.bytes;
            fails += c.fails;
            crcs += c.crcs;
            naks += c.naks;
        }
        const TimelineCounts& total = s.lane(lane).total;
        QCOMPARE(qRound64(packets), qint64(total.packets));
        QCOMPARE(qRound64(bytes), qint64(total.bytes));
        // A mark whose bucket straddles two columns shows in both.
        QVERIFY(fails >= total.fails && fails <= 2 * total.fails + (nsPerColumn < 4096 ? 8 : 0));
        // Checked from below only, since a mark repeated in a neighboring column raises the sum; a
        // lost one would lower it.
        QVERIFY(crcs >= total.crcs);
        QVERIFY(naks >= total.naks);
    }
}

void TimelineSummaryTest::busyEarlyAndLateStayApart()
{
    TimelineSummary s;
    busyEarlyAndLate(s);
    // 1399 is 100 NAKed pairs, one STALLed pair and 399 full transactions; 1500 is 500 full ones;
    // 8001 counts the SOFs at both ends of the second.
    QCOMPARE(labels(s), (QStringList{"3.1 IN:1399", "5.2 OUT:1500", "SOF:8001"}));
    // The lanes are looked up by label, because their indexes are not part of what is promised.
    int early = -1, late = -1;
    for (int i = 0; i < s.laneCount(); ++i) {
        if (s.lane(i).label() == "3.1 IN")
            early = i;
        if (s.lane(i).label() == "5.2 OUT")
            late = i;
    }
    // 200 columns of 5 ms: 3.1 IN fills the first two, 5.2 OUT the last two; either reaches
    // past them by one bucket of the level drawn at most.
    const double w = double(TimelineSummary::bucketWidth(TimelineSummary::levelFor(5e6)));
    // 200 columns of 5 ms cover exactly the one second of the capture.
    const std::vector<TimelineColumn> a = columns(s, early, 0, 5e6, 200);
    const std::vector<TimelineColumn> b = columns(s, late, 0, 5e6, 200);
    for (int c = 0; c < 200; ++c) {
        const double from = c * 5e6, to = from + 5e6;
        // Columns 0 and 1 are the first 10 ms, 198 and 199 the last 10 ms; they must have traffic,
        // while the checks after them limit how far it may spread.
        if (c < 2)
            QVERIFY(a[size_t(c)].packets > 0);
        if (c >= 198)
            QVERIFY(b[size_t(c)].packets > 0);
        // A column passes if it starts before 10 ms plus one bucket, since a bucket that begins
        // inside the burst can reach beyond it.
        if (a[size_t(c)].packets > 0)
            QVERIFY(from < 1e7 + w);
        if (b[size_t(c)].packets > 0)
            QVERIFY(to > 9.9e8 - w);
    }
    // 500 transactions of 519 bytes make 259500: token, data packet and ACK all count.
    QCOMPARE(s.lane(late).total.bytes, uint64_t(500 * (3 + 515 + 1)));
}

void TimelineSummaryTest::marksStayWhereTheyHappened_data()
{
    QTest::addColumn<double>("nsPerColumn");
    QTest::newRow("10 us columns") << 1e4;
    QTest::newRow("1 ms columns") << 1e6;
    QTest::newRow("20 ms columns") << 2e7;
}

// The STALL at 5 ms and the bad CRC at 995 ms show in the columns that hold them (give or take
// the width of one bucket of the level drawn), and nowhere else.
void TimelineSummaryTest::marksStayWhereTheyHappened()
{
    QFETCH(double, nsPerColumn);
    TimelineSummary s;
    busyEarlyAndLate(s);
    // One column more than a second needs: 100001 at 10 us, 1001 at 1 ms and 51 at 20 ms.
    const int n = int(1e9 / nsPerColumn) + 1;
    // A bucket does not keep where inside it a mark happened, so a mark may show up to one
    // bucket's width away.
    const double slack = double(TimelineSummary::bucketWidth(TimelineSummary::levelFor(nsPerColumn)));
    for (int lane = 0; lane < s.laneCount(); ++lane) {
        const std::vector<TimelineColumn> cols = columns(s, lane, 0, nsPerColumn, n);
        for (int c = 0; c < n; ++c) {
            // The column's range is widened by the slack on both sides. At 1 ms, column 5 covers 5
            // to 6 ms and holds the STALL of 5001500; column 4 may show it too, because 5001500 is
            // within one bucket of its end.
            const double from = c * nsPerColumn - slack, to = (c + 1) * nsPerColumn + slack;
            const bool stall = s.lane(lane).label() == "3.1 IN" && from <= 5001500 && 5001500 < to;
            const bool crc = s.lane(lane).label() == "5.2 OUT" && from <= 995000500 && 995000500 < to;
            if (cols[size_t(c)].fails)
                QVERIFY2(stall, qPrintable(QStringLiteral("fail in column %1").arg(c)));
            if (cols[size_t(c)].crcs)
                QVERIFY2(crc, qPrintable(QStringLiteral("bad CRC in column %1").arg(c)));
        }
        // The loop above would also pass if no mark were drawn at all, so the sums make sure that
        // each kind appears, and in its own lane alone.
        uint32_t fails = 0, crcs = 0;
        for (const TimelineColumn& col : cols) {
            fails += col.fails;
            crcs += col.crcs;
        }
        QCOMPARE(fails > 0, s.lane(lane).label() == "3.1 IN");
        QCOMPARE(crcs > 0, s.lane(lane).label() == "5.2 OUT");
    }
}

void TimelineSummaryTest::nearestPacket_data()
{
    QTest::addColumn<qulonglong>("at");
    QTest::addColumn<uint>("expected");
    // Lane packets at 10 us (position 0), 50 us (1), 2 ms (2, 3 in one bucket), 1 s (4).
    QTest::newRow("before the first") << 0ull << 0u;
    QTest::newRow("on the first") << 10000ull << 0u;
    // 40 us is 30 us after position 0 and 10 us before position 1.
    QTest::newRow("nearer the second") << 40000ull << 1u;
    QTest::newRow("between, nearer the third") << 1900000ull << 2u;
    // By time alone position 3, at 2001000, would be nearer. Both packets share the bucket from
    // 1998848 to 2002944, and the bucket answers with its first packet, position 2.
    QTest::newRow("the bucket's first packet") << 2002000ull << 2u;
    // The last packet's bucket has had no later packet to close it, and must be found all the
    // same.
    QTest::newRow("the last, still open") << 990000000ull << 4u;
    QTest::newRow("after everything") << 5000000000ull << 4u;
}

void TimelineSummaryTest::nearestPacket()
{
    QFETCH(qulonglong, at);
    QFETCH(uint, expected);
    TimelineSummary s;
    // Indexes into this array are the positions expected from the lookup. The other lane uses 100
    // and up, so an answer from the wrong lane would be noticed.
    const uint64_t times[] = {10000, 50000, 2000000, 2001000, 1000000000};
    for (uint32_t i = 0; i < 5; ++i) {
        s.add(token(times[i], Pid::IN, 1, 1, i));
        // Another lane's packets in between never answer.
        s.add(token(times[i] + 500, Pid::OUT, 2, 1, 100 + i));
    }
    // Never added to the summary: it only names the lane for laneOf(), so its time of 0 does not
    // matter.
    PacketFacts probe = token(0, Pid::IN, 1, 1);
    QCOMPARE(s.nearestPacket(s.laneOf(probe), at), expected);
    // A lane index of -1 yields 0xFFFFFFFF, the value for no packet.
    QCOMPARE(s.nearestPacket(-1, at), 0xFFFFFFFFu);
}

void TimelineSummaryTest::timeRunningBackwards()
{
    TimelineSummary s;
    // The second packet is stamped almost 5 ms before the first. It must be counted, but it may
    // not move the summary's start back.
    s.add(token(5000000, Pid::IN, 1, 1, 0));
    s.add(token(1000, Pid::IN, 1, 1, 1));  // earlier than the one before
    QCOMPARE(s.packets(), quint64(2));
    QCOMPARE(s.firstTime(), quint64(5000000));
    QCOMPARE(s.lastTime(), quint64(5000000));
    // Both where the later one was: in the bucket of 5 ms, which columns 4 and 5 share.
    const std::vector<TimelineColumn> cols = columns(s, 0, 0, 1e6, 10);
    // Only the sum is fixed, as the bucket's share in either column depends on where the edge cuts
    // it.
    QCOMPARE(cols[4].packets + cols[5].packets, 2.0);
}

void TimelineSummaryTest::busSpeed_data()
{
    // A period of 0 means no SOFs at all; the test then adds IN tokens instead. The speed is told
    // from the spacing: 125 us gives 3, 1 ms gives 2, and without SOFs it stays 0.
    QTest::addColumn<qulonglong>("period");
    QTest::addColumn<int>("speed");
    QTest::newRow("microframes") << 125000ull << 3;
    QTest::newRow("frames") << 1000000ull << 2;
    QTest::newRow("no SOF") << 0ull << 0;
}

void TimelineSummaryTest::busSpeed()
{
    QFETCH(qulonglong, period);
    QFETCH(int, speed);
    TimelineSummary s;
    for (int i = 0; i < 100; ++i)
        s.add(period ? sof(i * period) : token(i * 1000, Pid::IN, 1, 1));
    QCOMPARE(s.busSpeed(), speed);
}

void TimelineSummaryTest::clearEmpties()
{
    TimelineSummary s;
    // Measured before anything is added, as the size that clear() must return to.
    const size_t emptySize = s.bytesHeld();
    busyEarlyAndLate(s);
    QVERIFY(s.bytesHeld() > emptySize);
    s.clear();
    QVERIFY(s.empty());
    QCOMPARE(s.laneCount(), 0);
    QCOMPARE(s.bytesHeld(), emptySize);
    // The summary must be usable again after clear(), with nothing left over: one packet counts as
    // 1, and the first time is its own 7, not the old 0.
    s.add(token(7, Pid::IN, 1, 1, 9));
    QCOMPARE(labels(s), QStringList{"1.1 IN:1"});
    QCOMPARE(s.firstTime(), quint64(7));
}

void TimelineSummaryTest::groupsAddAsOneByOne_data()
{
    // 0 stands for a single group of the whole capture, whose size is not known here.
    QTest::addColumn<int>("group");
    QTest::newRow("groups of 1") << 1;
    QTest::newRow("groups of 2") << 2;
    QTest::newRow("groups of 7") << 7;
    QTest::newRow("all at once") << 0;
}

// Packets added in groups leave the summary the packets added one by one leave: a run of one
// lane's packets in one bucket is summed before it goes in, whatever the group's bounds.
void TimelineSummaryTest::groupsAddAsOneByOne()
{
    QFETCH(int, group);
    std::vector<PacketFacts> all = busyEarlyAndLatePackets();
    // Time running backwards within a run and between lanes.
    all.push_back(token(all.back().timestamp + 100, Pid::IN, 3, 1, uint32_t(all.size())));
    // The extra packets go back and forth in time. The capture ends with the SOF at 1000000000, so
    // the IN token is at 1000000100, its NAK at 1000000050, the SOF at 999995050 and the STALL at
    // 999995060.
    all.push_back(answer(all.back(), all.back().timestamp - 50, Pid::NAK, 1, uint32_t(all.size())));
    all.push_back(sof(all.back().timestamp - 5000, uint32_t(all.size())));
    // The third packet from the end is the IN token added above, so the STALL returns to the lane
    // of 3.1 IN after the SOF interrupted it. Appending anything in between would change which
    // packet this index means.
    all.push_back(answer(all[all.size() - 3], all.back().timestamp + 10, Pid::STALL, 1, uint32_t(all.size())));
    TimelineSummary one;
    for (const PacketFacts& f : all)
        one.add(f);
    TimelineSummary grouped;
    const size_t step = group ? size_t(group) : all.size();
    // The last group may be shorter: 10904 packets in groups of 7 leave 5, and min() keeps the
    // call inside the vector.
    for (size_t i = 0; i < all.size(); i += step)
        grouped.add(all.data() + i, std::min(step, all.size() - i));

    QCOMPARE(labels(grouped), labels(one));
    QCOMPARE(grouped.packets(), one.packets());
    QCOMPARE(grouped.firstTime(), one.firstTime());
    QCOMPARE(grouped.lastTime(), one.lastTime());
    QCOMPARE(grouped.busSpeed(), one.busSpeed());
    // Equal memory use as well: summing runs first must not leave more or fewer buckets behind.
    QCOMPARE(grouped.bytesHeld(), one.bytesHeld());
    // Lanes are compared by index, so grouping must also create them in the same order.
    for (int lane = 0; lane < one.laneCount(); ++lane) {
        const TimelineLane& a = one.lane(lane);
        const TimelineLane& b = grouped.lane(lane);
        QCOMPARE(b.first, a.first);
        QCOMPARE(b.last, a.last);
        QCOMPARE(b.total.bytes, a.total.bytes);
        QCOMPARE(b.total.naks, a.total.naks);
        QCOMPARE(b.total.fails, a.total.fails);
        QCOMPARE(b.total.crcs, a.total.crcs);
        // The busy stretches at the finest zooms, the whole capture at coarser ones.
        const struct {
            // Start, width and number of columns. The first view covers 0 to 12 ms, the second 988
            // to about 1002 ms, and the others the whole second and a little more, so the packets
            // appended at the end are seen too.
            double t0, ns;
            int n;
        } views[] = {{0, 1000, 12000}, {988e6, 4096, 3500}, {0, 5e4, 20100}, {0, 1e6, 1002}, {0, 1e8, 12}};
        for (const auto& v : views) {
            const int n = v.n;
            const std::vector<TimelineColumn> ca = columns(one, lane, v.t0, v.ns, n);
            const std::vector<TimelineColumn> cb = columns(grouped, lane, v.t0, v.ns, n);
            for (int i = 0; i < n; ++i) {
                // Compared without a tolerance: equal buckets read through the same columns give
                // the same sums.
                QCOMPARE(cb[size_t(i)].packets, ca[size_t(i)].packets);
                QCOMPARE(cb[size_t(i)].bytes, ca[size_t(i)].bytes);
                QCOMPARE(cb[size_t(i)].naks, ca[size_t(i)].naks);
                QCOMPARE(cb[size_t(i)].fails, ca[size_t(i)].fails);
                QCOMPARE(cb[size_t(i)].crcs, ca[size_t(i)].crcs);
            }
        }
        // About 1300 probes per lane. The odd step falls at varying places within the buckets, so
        // a wrong first position in a bucket has a chance to show.
        for (uint64_t t = 0; t <= one.lastTime(); t += 777777)
            QCOMPARE(grouped.nearestPacket(lane, t), one.nearestPacket(lane, t));
    }
}

// The summary needs no window, so the test runs with a core application and without a display.
QTEST_GUILESS_MAIN(TimelineSummaryTest)
#include "tst_timelinesummary.moc"
