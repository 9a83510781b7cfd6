// Statistics and problems of packet sequences built here, and of the test captures against the
// counts and expert items tshark gives for them (tests/data/tshark-*.txt).
// The bus model names a member emit: it comes before Qt defines that word away.
#include "packets.h"
#include "synthprofile.h"

#include "busanalysis.h"
#include "busreport.h"
#include "capturefile.h"
#include "crc.h"
#include "packetstore.h"

#include <QFile>
#include <QMap>
#include <QtTest>

using namespace busanalysis;

namespace {

// BUSLENS_TEST_DATA has to expand to a quoted string literal, because QStringLiteral accepts
// nothing else. The paths below add their own leading slash.
const QString kData = QStringLiteral(BUSLENS_TEST_DATA);

using Packets = QVector<QByteArray>;

QByteArray token(uint8_t pid, uint8_t addr, uint8_t ep)
{
    return testsupport::toByteArray(testsupport::token(pid, addr, ep));
}

QByteArray sof(unsigned frame)
{
    return testsupport::toByteArray(testsupport::sof(frame));
}

// The CRC5 covers 19 bits: hub, port and the low three bits of the third byte, which are zero
// here. Shifting the CRC left by 3 puts it in the top five bits of the last byte and leaves those
// three bits zero.
QByteArray split(uint8_t hub, uint8_t port)
{
    // A start split of a control transaction; the check of its CRC is not what is tested here.
    const uint8_t f[3] = {hub, port, 0};
    const uint8_t crc = usbcrc::crc5(f, 19);
    QByteArray t;
    t.append(char(Pid::SPLIT)).append(char(hub)).append(char(port)).append(char(crc << 3));
    return t;
}

// The CRC16 is taken over the payload alone, not the PID, and is sent low byte first. An empty
// payload gives the three-byte packet used for status stages.
QByteArray data(uint8_t pid, const QByteArray& payload)
{
    const uint16_t crc = usbcrc::crc16(reinterpret_cast<const uint8_t*>(payload.constData()), size_t(payload.size()));
    return QByteArray(1, char(pid)) + payload + char(crc & 0xFF) + char(crc >> 8);
}

QByteArray bytes(int n, char fill = 0x11)
{
    return QByteArray(n, fill);
}

// The packet with its last byte changed: a wrong CRC.
QByteArray corrupt(QByteArray p)
{
    // XOR with a nonzero value always changes the byte, so the stored CRC can no longer match. The
    // packet must not be empty. It was passed by value, so the caller's copy stays good.
    p[p.size() - 1] = char(p[p.size() - 1] ^ 0x5A);
    return p;
}

// A handshake is the PID byte alone, without a CRC. The rows also use this to make a one-byte
// packet with an invalid PID.
QByteArray hs(uint8_t pid)
{
    return QByteArray(1, char(pid));
}

// The eight bytes of a SETUP payload, with the 16-bit fields low byte first: a value of 0x0100 is
// sent as 00 01. A SETUP stage always carries DATA0. These eight bytes count as payload, so they
// show up in the expected byte totals of control endpoints.
QByteArray setup(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length)
{
    QByteArray s;
    s.append(char(type))
        .append(char(request))
        .append(char(value & 0xFF))
        .append(char(value >> 8))
        .append(char(index & 0xFF))
        .append(char(index >> 8))
        .append(char(length & 0xFF))
        .append(char(length >> 8));
    return data(Pid::DATA0, s);
}

// A GET_DESCRIPTOR at addr, answered by reply in one packet and acknowledged: 9 packets.
Packets controlIn(uint8_t addr, uint8_t type, uint16_t value, uint16_t length, const QByteArray& reply)
{
    // Setup, data and status stage, three packets each. The reply is always the fifth packet,
    // which is why the descriptor rows expect their problems at position 5. It goes out in one
    // packet whatever its size, and length is only what the request asks for.
    return {token(Pid::SETUP, addr, 0), setup(type, 6, value, 0, length), hs(Pid::ACK),
            token(Pid::IN, addr, 0),    data(Pid::DATA1, reply),          hs(Pid::ACK),
            token(Pid::OUT, addr, 0),   data(Pid::DATA1, QByteArray()),   hs(Pid::ACK)};
}

// The configuration of one interface with one endpoint, read by GET_DESCRIPTOR: 9 packets.
Packets describe(uint8_t addr, uint8_t endpoint, uint8_t type, uint16_t maxPacket)
{
    // 9 bytes of configuration, 9 of interface and 7 of endpoint descriptor make 25, the 0x19
    // found both in the total length field and in the request. Changing a descriptor's size means
    // changing both. The interface has class 3, HID, which the class request in requests() relies
    // on.
    const QByteArray config = QByteArray::fromHex("0902190001010080fa") + QByteArray::fromHex("090400000103000000") +
                              QByteArray::fromHex("0705") + char(endpoint) + char(type) + char(maxPacket & 0xFF) +
                              char(maxPacket >> 8) + char(1);
    return controlIn(addr, 0x80, 0x0200, 0x19, config);
}

// Feeds the packets in order to a fresh Analyzer, with positions from 0 and timestamps 1000 apart,
// so rows cannot influence each other.
Report analyzed(const Packets& packets)
{
    Analyzer a;
    uint32_t position = 0;
    for (const QByteArray& p : packets) {
        a.add(reinterpret_cast<const uint8_t*>(p.constData()), uint32_t(p.size()), 1000u * position, position);
        ++position;
    }
    return a.report();
}

// Puts one endpoint's statistics on a line, so that a row can state them as text. Results with a
// count of zero are left out, and the others follow the order of TxResult. An unknown label gives
// a text that matches no expected counts, so the comparison fails and names the endpoint.
QString countsOf(const Report& r, const QString& label)
{
    for (const EndpointStats& e : r.endpoints) {
        if (QString::fromStdString(busreport::endpointLabel(e.address, e.endpoint, e.direction)) != label)
            continue;
        QStringList parts{QStringLiteral("packets=%1").arg(e.packets)};
        for (int k = 0; k < kTxResults; ++k)
            if (e.transactions[size_t(k)])
                parts << QStringLiteral("%1=%2").arg(resultName(TxResult(k))).arg(e.transactions[size_t(k)]);
        parts << QStringLiteral("done=%1 failed=%2 open=%3 bytes=%4")
                     .arg(e.completed)
                     .arg(e.failed)
                     .arg(e.incomplete)
                     .arg(e.payloadBytes);
        return parts.join(' ');
    }
    return QStringLiteral("no endpoint ") + label;
}

// Positions are printed from 1, as tshark numbers its frames, while the analyzer counts from 0.
// Problems keep the order of the report, so a row checks that order too.
QString problemsOf(const Report& r)
{
    QStringList out;
    for (const Problem& p : r.problems)
        out << QStringLiteral("%1@%2").arg(problemKindName(p.kind)).arg(p.position + 1);
    return out.join(QStringLiteral(", "));
}

// tshark's counts: file -> "pid 0x69" or "endpoint 4.1" -> packets.
QMap<QString, QMap<QString, quint64>> tsharkCounts()
{
    QMap<QString, QMap<QString, quint64>> counts;
    QFile f(kData + QStringLiteral("/tshark-counts.txt"));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return counts;
    while (!f.atEnd()) {
        // A line holds file, kind, value and count: the words "pid 0x69 12" after a file name
        // store 12 under the key "pid 0x69". Comments and lines with another number of words are
        // skipped. File names must not contain spaces.
        const QStringList w = QString::fromUtf8(f.readLine()).trimmed().split(' ', Qt::SkipEmptyParts);
        if (w.size() == 4 && !w[0].startsWith('#'))
            counts[w[0]][w[1] + ' ' + w[2]] = w[3].toULongLong();
    }
    return counts;
}

// tshark's expert items: file -> frame -> filter names.
QMap<QString, QMap<quint32, QStringList>> tsharkExpert()
{
    QMap<QString, QMap<quint32, QStringList>> items;
    QFile f(kData + QStringLiteral("/tshark-expert.txt"));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return items;
    while (!f.atEnd()) {
        const QStringList w = QString::fromUtf8(f.readLine()).trimmed().split(' ', Qt::SkipEmptyParts);
        // Items are appended, so a frame with several expert items keeps them all.
        if (w.size() == 3 && !w[0].startsWith('#'))
            items[w[0]][w[1].toUInt()] << w[2];
    }
    return items;
}

// A capture that cannot be read gives a default Report instead of failing the test here. The
// failure then has to show in what the caller checks, such as packetsSeen.
Report analyzedFile(const QString& relative)
{
    std::shared_ptr<PacketStore> store;
    const capturefile::Result read = capturefile::readCapture(kData + '/' + relative, store);
    if (!read.ok() || !store)
        return Report();
    return analyze(*store);
}

}  // namespace

// Qt Test calls the slot with the _data suffix first, then runs the test once for each row it
// added, and QFETCH reads the columns by name. The tests share no state: each builds its own
// Analyzer or reads its capture again.
class TestBusAnalysis : public QObject
{
    Q_OBJECT

private slots:
    void sequences_data();
    void sequences();
    void requests();
    void synthMix_data();
    void synthMix();
    void liveEqualsWhole();
    void tables();
    void capturesAgainstTshark_data();
    void capturesAgainstTshark();
    // The same rows, one for each capture in the counts file. A capture named only in
    // tshark-expert.txt would get no row.
    void problemsAgainstTshark_data() { capturesAgainstTshark_data(); }
    void problemsAgainstTshark();
};

void TestBusAnalysis::sequences_data()
{
    QTest::addColumn<Packets>("packets");
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("counts");
    QTest::addColumn<QString>("problems");

    const uint8_t bulk = TransferType::BULK;
    // Each description takes 9 packets, so what a row adds starts at position 10. The maximum
    // packet size decides how a transfer ends: 8 bytes are a short packet at 64, which ends it,
    // but a full one at 8, which does not.
    const Packets bulkIn64 = describe(5, 0x81, bulk, 64);
    const Packets bulkIn8 = describe(5, 0x81, bulk, 8);
    const Packets bulkOut8 = describe(5, 0x02, bulk, 8);
    const QByteArray in = token(Pid::IN, 5, 1), out = token(Pid::OUT, 5, 2);

    QTest::newRow("NAK, then data") << bulkIn64 +
                                           Packets{in, hs(Pid::NAK), in, data(Pid::DATA0, bytes(10)), hs(Pid::ACK)}
                                    << "5.1 IN"
                                    << "packets=5 ACK=1 NAK=1 done=1 failed=0 open=0 bytes=10"
                                    << "";
    // The full packet of 8 leaves the transfer open and the short one of 3 ends it: one transfer
    // of 11 bytes from two ACKed transactions.
    QTest::newRow("two packets, the second short")
        << bulkIn8 + Packets{in, data(Pid::DATA0, bytes(8)), hs(Pid::ACK), in, data(Pid::DATA1, bytes(3)), hs(Pid::ACK)}
        << "5.1 IN"
        << "packets=6 ACK=2 done=1 failed=0 open=0 bytes=11"
        << "";
    // No short packet follows, so the transfer is still open when the report is made. It is
    // reported at its first packet, the IN token at 10.
    QTest::newRow("full packet at the end stays open")
        << bulkIn8 + Packets{in, data(Pid::DATA0, bytes(8)), hs(Pid::ACK)} << "5.1 IN"
        << "packets=3 ACK=1 done=0 failed=0 open=1 bytes=8"
        << "Incomplete transfer@10";
    // 9 bytes exceed the maximum of 8. The problem is put on the data packet at 11, not on the
    // token, and the transfer still counts as completed with all 9 bytes.
    QTest::newRow("babble") << bulkIn8 + Packets{in, data(Pid::DATA0, bytes(9)), hs(Pid::ACK)} << "5.1 IN"
                            << "packets=3 ACK=1 done=1 failed=0 open=0 bytes=9"
                            << "Babble@11";
    // The second DATA0, packet 14, should have been DATA1 after the ACK at 12. Its 4 bytes are
    // counted all the same, giving 8.
    QTest::newRow("toggle repeated") << bulkIn64 + Packets{in, data(Pid::DATA0, bytes(4)), hs(Pid::ACK),
                                                           in, data(Pid::DATA0, bytes(4)), hs(Pid::ACK)}
                                     << "5.1 IN"
                                     << "packets=6 ACK=2 done=2 failed=0 open=0 bytes=8"
                                     << "Data toggle repeated@14";
    // A NAKed packet must be sent again with the same toggle, so DATA1 at 14 skips one. The NAKed
    // payload is not counted: 4 bytes, not 8.
    QTest::newRow("toggle skipped after NAK") << bulkOut8 + Packets{out, data(Pid::DATA0, bytes(4)), hs(Pid::NAK),
                                                                    out, data(Pid::DATA1, bytes(4)), hs(Pid::ACK)}
                                              << "5.2 OUT"
                                              << "packets=6 ACK=1 NAK=1 done=1 failed=0 open=0 bytes=4"
                                              << "Data toggle skipped@14";
    // The SOF ends the wait for a handshake and does not count as a packet of the endpoint. Unlike
    // the NAKed payload above, these 4 bytes are counted.
    QTest::newRow("OUT data without handshake")
        << bulkOut8 + Packets{out, data(Pid::DATA0, bytes(4)), sof(1)} << "5.2 OUT"
        << "packets=2 none=1 done=0 failed=0 open=0 bytes=4"
        << "Missing handshake@11";
    // A STALL gives two problems: the failed transfer at its first packet, and the STALL itself at
    // the handshake.
    QTest::newRow("bulk IN STALLed") << bulkIn64 + Packets{in, hs(Pid::STALL)} << "5.1 IN"
                                     << "packets=2 STALL=1 done=0 failed=1 open=0 bytes=0"
                                     << "Failed transfer@10, STALL@11";
    // Without an ACK no control transfer begins, so nothing is done, failed or open and the eight
    // setup bytes are not counted.
    QTest::newRow("SETUP NAKed") << Packets{token(Pid::SETUP, 3, 0), setup(0x80, 6, 0x0100, 0, 18), hs(Pid::NAK)}
                                 << "3.0"
                                 << "packets=3 NAK=1 done=0 failed=0 open=0 bytes=0"
                                 << "SETUP not acknowledged@1";
    // The second SETUP leaves the first transfer incomplete, reported at 1, and starts its own,
    // which an empty IN completes. The 16 bytes are the two setup payloads.
    QTest::newRow("SETUP cut by SETUP")
        << Packets{token(Pid::SETUP, 3, 0), setup(0x80, 6, 0x0100, 0, 18),  hs(Pid::ACK),
                   token(Pid::SETUP, 3, 0), setup(0x00, 9, 1, 0, 0),        hs(Pid::ACK),
                   token(Pid::IN, 3, 0),    data(Pid::DATA1, QByteArray()), hs(Pid::ACK)}
        << "3.0"
        << "packets=9 ACK=3 done=1 failed=0 open=1 bytes=16"
        << "Incomplete transfer@1";
    QTest::newRow("control data STALLed") << Packets{token(Pid::SETUP, 3, 0), setup(0x80, 6, 0x0600, 0, 10),
                                                     hs(Pid::ACK), token(Pid::IN, 3, 0), hs(Pid::STALL)}
                                          << "3.0"
                                          << "packets=5 ACK=1 STALL=1 done=0 failed=1 open=0 bytes=8"
                                          << "Failed transfer@1, STALL@5";
    // The data follows no SETUP, so it belongs to no transfer, yet the packet, its 2 bytes and the
    // ACK are still counted.
    QTest::newRow("bad CRC16") << Packets{token(Pid::OUT, 3, 0), corrupt(data(Pid::DATA1, bytes(2))), hs(Pid::ACK)}
                               << "3.0"
                               << "packets=3 ACK=1 done=0 failed=0 open=0 bytes=2"
                               << "Bad CRC16@2";
    QTest::newRow("ERR of a split transaction")
        // A start split: its handshake is the hub's, not the endpoint's packet.
        << Packets{split(9, 1), token(Pid::IN, 3, 0), hs(Pid::PRE_ERR)} << "3.0"
        << "packets=1 error=1 done=0 failed=0 open=0 bytes=0"
        << "Error handshake@3";
    // An ACK cannot answer an IN token. The token is therefore left without a result, and the ACK
    // is reported as unexpected and not counted for the endpoint.
    QTest::newRow("ACK right after IN") << Packets{token(Pid::IN, 3, 0), hs(Pid::ACK)} << "3.0"
                                        << "packets=1 none=1 done=0 failed=0 open=0 bytes=0"
                                        << "Missing handshake@1, Unexpected packet@2";
    QTest::newRow("IN unanswered") << Packets{token(Pid::IN, 3, 0), sof(7)} << "3.0"
                                   << "packets=1 none=1 done=0 failed=0 open=0 bytes=0"
                                   << "Missing handshake@1";
    // After the 9-byte configuration comes a descriptor whose length byte is 0, which gives a
    // parser no way to step on. The 19 bytes are 8 of setup and 11 of reply.
    QTest::newRow("descriptor of length 0")
        << controlIn(3, 0x80, 0x0200, 9, QByteArray::fromHex("0902090001010080fa") + QByteArray::fromHex("0004"))
        << "3.0"
        << "packets=9 ACK=3 done=1 failed=0 open=0 bytes=19"
        << "Malformed descriptor@5";
    // The last item, 0xA1, announces one data byte in its low two bits, but the reply ends there.
    // 8 bytes of setup and 5 of reply make 13.
    QTest::newRow("HID item cut short") << controlIn(3, 0x81, 0x2200, 4, QByteArray::fromHex("05010902a1")) << "3.0"
                                        << "packets=9 ACK=3 done=1 failed=0 open=0 bytes=13"
                                        << "Malformed HID item@5";
    // Neither of the first two packets can be given to an endpoint. The NAKed IN after them shows
    // that the analyzer carries on.
    QTest::newRow("invalid PID and empty packet")
        << Packets{hs(0xFF), QByteArray(), token(Pid::IN, 3, 0), hs(Pid::NAK)} << "3.0"
        << "packets=2 NAK=1 done=0 failed=0 open=0 bytes=0"
        << "Invalid PID@1, Malformed packet@2";
}

void TestBusAnalysis::sequences()
{
    QFETCH(Packets, packets);
    QFETCH(QString, endpoint);
    QFETCH(QString, counts);
    QFETCH(QString, problems);
    const Report r = analyzed(packets);
    QCOMPARE(countsOf(r, endpoint), counts);
    QCOMPARE(problemsOf(r), problems);
}

void TestBusAnalysis::requests()
{
    // The same request twice, once STALLed, and a class request of the HID interface.
    Packets p = describe(2, 0x81, TransferType::INTERRUPT, 8);
    // This asks for 9 bytes where describe() asked for 0x19, but both are counted as one request:
    // 2 in all, 1 failed.
    p += Packets{token(Pid::SETUP, 2, 0), setup(0x80, 6, 0x0200, 0, 9), hs(Pid::ACK), token(Pid::IN, 2, 0),
                 hs(Pid::STALL)};
    p += Packets{token(Pid::SETUP, 2, 0), setup(0x21, 0x0A, 0, 0, 0),     hs(Pid::ACK),
                 token(Pid::IN, 2, 0),    data(Pid::DATA1, QByteArray()), hs(Pid::ACK)};
    const Report r = analyzed(p);
    QStringList lines;
    for (const RequestStats& q : r.requests)
        lines << QStringLiteral("%1 %2/%3")
                     .arg(QString::fromStdString(busreport::requestLabel(q)))
                     .arg(q.count)
                     .arg(q.failures);
    // The lines are not in order of first appearance: Set Idle came last in the capture but stands
    // first.
    QCOMPARE(lines.join(QStringLiteral("; ")), QStringLiteral("Set Idle 1/0; Get Descriptor (CONFIGURATION) 2/1"));
}

void TestBusAnalysis::synthMix_data()
{
    QTest::addColumn<QString>("profile");
    QTest::addColumn<QString>("endpoint");
    // NAK rate of that endpoint in percent, within 1 of this.
    QTest::addColumn<double>("nakRate");
    QTest::addColumn<QString>("problemKinds");
    // Whether its transfers end within the capture: a NAK storm is one endless transfer, and
    // hs-bulk moves 64 KiB in full packets without a zero-length one, which the bus cannot
    // tell from the start of the next.
    QTest::addColumn<bool>("completes");
    // The model NAKs a bulk IN 99.5 % of the time in a NAK storm, 15 % in the mix, and STALLs
    // one bulk OUT transfer in 30 of the mix, clearing the halt after.
    QTest::newRow("nak-storm") << "nak-storm"
                               << "3.2 IN" << 99.5 << "" << false;
    QTest::newRow("mixed") << "mixed"
                           << "3.2 IN" << 15.0 << "STALL, Failed transfer" << true;
    QTest::newRow("hs-bulk") << "hs-bulk"
                             << "3.2 IN" << 1.0 << "" << false;
    // An empty endpoint matches no label, so the checks of rate, type and completion are passed
    // over for this profile. The checks on the whole bus still apply.
    QTest::newRow("fs-enum-int") << "fs-enum-int"
                                 << "" << 0.0 << "" << true;
}

void TestBusAnalysis::synthMix()
{
    QFETCH(QString, profile);
    QFETCH(QString, endpoint);
    QFETCH(double, nakRate);
    QFETCH(QString, problemKinds);
    QFETCH(bool, completes);
    const synth::ProfileSetting* setting = synth::findProfile(profile.toStdString());
    QVERIFY(setting);
    const std::vector<UsbPacket> packets = synth::generate(*setting, 1, 200000);
    Analyzer a;
    for (uint32_t i = 0; i < packets.size(); ++i)
        a.add(packets[i].bytes.data(), uint32_t(packets[i].bytes.size()), packets[i].timestamp, i);
    const Report r = a.report();
    QCOMPARE(r.packetsSeen, 200000u);
    // The capture ends where the model was stopped: a transfer may be open there.
    QStringList kinds;
    // Each kind is noted once. Incomplete transfers are left out here and limited to two below.
    // Both lists are sorted before they are compared, so the order in a row's problemKinds does
    // not matter.
    for (const Problem& p : r.problems)
        if (!kinds.contains(problemKindName(p.kind)) && p.kind != ProblemKind::IncompleteTransfer)
            kinds << problemKindName(p.kind);
    QVERIFY(r.bus.incomplete <= 2);
    kinds.sort();
    QStringList expected = problemKinds.split(QStringLiteral(", "), Qt::SkipEmptyParts);
    expected.sort();
    QCOMPARE(kinds, expected);
    // Every STALL fails its transfer.
    QCOMPARE(r.bus.transactions[size_t(TxResult::Stall)], r.bus.failed);
    for (const EndpointStats& e : r.endpoints) {
        if (QString::fromStdString(busreport::endpointLabel(e.address, e.endpoint, e.direction)) != endpoint)
            continue;
        uint64_t all = 0;
        for (uint64_t n : e.transactions)
            all += n;
        // With few transactions the share of NAKs could miss the one percent tolerance by chance.
        QVERIFY(all > 100);
        // The rate is a share of all transactions of the endpoint, including those without a
        // handshake. For the mix, 14 to 16 percent passes.
        const double rate = 100.0 * double(e.transactions[size_t(TxResult::Nak)]) / double(all);
        QVERIFY2(std::abs(rate - nakRate) <= 1.0, qPrintable(QString::number(rate)));
        QCOMPARE(e.type, uint8_t(TransferType::BULK));
        // This works both ways: a row with false requires that not one transfer completed.
        QCOMPARE(e.completed > 0, completes);
    }
}

void TestBusAnalysis::liveEqualsWhole()
{
    // Fed in pieces, with reports in between, the counts are those of one pass.
    const Report whole = analyzedFile(QStringLiteral("captures/emf2022-badge.pcap"));
    std::shared_ptr<PacketStore> store;
    QVERIFY(capturefile::readCapture(kData + QStringLiteral("/captures/emf2022-badge.pcap"), store).ok());
    Analyzer a;
    // Each piece starts at the position addStore returned for the last one. Pieces of 97 packets
    // do not line up with transactions of three, so cuts can fall inside one, and the analyzer has
    // to carry its state across both the cut and the report.
    for (uint32_t at = 0; at < store->size();) {
        at = a.addStore(*store, at, at + 97);
        (void)a.report();
    }
    const Report pieces = a.report();
    // Comparing the rendered text covers every cell of the tables at once and makes the formatting
    // part of the check.
    QCOMPARE(busreport::text(busreport::statisticsTables(pieces)), busreport::text(busreport::statisticsTables(whole)));
    QCOMPARE(busreport::problemsText(pieces), busreport::problemsText(whole));
}

void TestBusAnalysis::tables()
{
    const Report r = analyzedFile(QStringLiteral("captures/mouse.pcap"));
    const std::vector<busreport::Table> t = busreport::statisticsTables(r);
    QCOMPARE(int(t.size()), 4);
    // Every row has a cell per column, in every table.
    for (const busreport::Table& table : t)
        for (const auto& row : table.rows)
            QCOMPARE(row.size(), table.columns.size());
    const QString csv = QString::fromStdString(busreport::csv(t[0]));
    QVERIFY2(csv.startsWith(QStringLiteral("Endpoint,Type,Packets,ACK,NAK,STALL,NYET,error,none,")), qPrintable(csv));
    // The leading line break ties the match to the start of a row and also checks that lines end
    // in CRLF.
    QVERIFY2(csv.contains(QStringLiteral("\r\n4.1 IN,interrupt,1868,")), qPrintable(csv));
    const QString json = QString::fromStdString(busreport::json(t));
    // Text cells are quoted in JSON, while the packet count stands as a bare number.
    QVERIFY2(json.contains(QStringLiteral("{\"Endpoint\": \"4.1 IN\", \"Type\": \"interrupt\", \"Packets\": 1868,")),
             qPrintable(json));
    // A field with a comma or quote is quoted.
    busreport::Table odd{"x", {"a", "b"}, {{{"1,2", 0, false}, {"say \"hi\"", 0, false}}}};
    // An inner quote is doubled, the plain column names stay unquoted, and the last row also ends
    // in CRLF.
    QCOMPARE(QString::fromStdString(busreport::csv(odd)), QStringLiteral("a,b\r\n\"1,2\",\"say \"\"hi\"\"\"\r\n"));
}

void TestBusAnalysis::capturesAgainstTshark_data()
{
    QTest::addColumn<QString>("file");
    const auto counts = tsharkCounts();
    // A missing file gives an empty map, which is caught here instead of leaving the tests without
    // rows.
    QVERIFY2(!counts.isEmpty(), "tests/data/tshark-counts.txt is missing or empty");
    // The key is the capture's path relative to the test data folder. It serves as row name and as
    // the argument of analyzedFile.
    for (auto it = counts.begin(); it != counts.end(); ++it)
        QTest::newRow(qPrintable(it.key())) << it.key();
}

void TestBusAnalysis::capturesAgainstTshark()
{
    QFETCH(QString, file);
    const QMap<QString, quint64> expected = tsharkCounts().value(file);
    const Report r = analyzedFile(file);
    QVERIFY(r.packetsSeen > 0);

    // Packets per endpoint, the two directions of one endpoint number together.
    QMap<QString, quint64> endpoints;
    // 4.1 IN and 4.1 OUT, for example, are added under the one key "endpoint 4.1", the form the
    // counts file uses.
    for (const EndpointStats& e : r.endpoints)
        endpoints[QStringLiteral("endpoint %1.%2").arg(e.address).arg(e.endpoint)] += e.packets;
    QMap<QString, quint64> theirs;
    // The local sof hides the helper of that name within this function.
    quint64 sof = 0, tokens = 0, dataPackets = 0, handshakes = 0;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        // Keys with a colon do not have the address.endpoint form built above, so they could never
        // match and are left out.
        if (it.key().startsWith(QLatin1String("endpoint")) && !it.key().contains(':'))
            theirs[it.key()] = it.value();
        if (!it.key().startsWith(QLatin1String("pid ")))
            continue;
        // The four characters "pid " are cut off. Base 16 accepts the 0x prefix that remains, so
        // "0x69" becomes 0x69.
        const uint8_t pid = uint8_t(it.key().mid(4).toUInt(nullptr, 16));
        if (pid == Pid::SOF)
            sof += it.value();
        // SOF is counted twice on purpose: on its own above, and here among the tokens, which in
        // the report's totals also include PING and SPLIT. A PID in none of the three groups adds
        // to no total.
        if (pid == Pid::SOF || pid == Pid::IN || pid == Pid::OUT || pid == Pid::SETUP || pid == Pid::PING ||
            pid == Pid::SPLIT)
            tokens += it.value();
        else if (pid == Pid::DATA0 || pid == Pid::DATA1 || pid == Pid::DATA2 || pid == Pid::MDATA)
            dataPackets += it.value();
        else if (pid == Pid::ACK || pid == Pid::NAK || pid == Pid::STALL || pid == Pid::NYET || pid == Pid::PRE_ERR)
            handshakes += it.value();
    }
    // Both maps are printed whole, so the endpoint that differs can be found in the log.
    if (endpoints != theirs)
        qWarning() << "ours" << endpoints << "tshark" << theirs;
    QCOMPARE(endpoints, theirs);
    QCOMPARE(r.bus.sof, sof);
    QCOMPARE(r.bus.tokens, tokens);
    QCOMPARE(r.bus.data, dataPackets);
    QCOMPARE(r.bus.handshakes, handshakes);
}

void TestBusAnalysis::problemsAgainstTshark()
{
    QFETCH(QString, file);
    // A capture without expert items gets an empty map, and the analyzer must then report none of
    // the kinds listed below.
    const QMap<quint32, QStringList> expert = tsharkExpert().value(file);
    const Report r = analyzedFile(file);
    // The packet-level kinds, and the tshark items each stands for.
    const QMap<ProblemKind, QStringList> kinds = {
        {ProblemKind::BadCrc5, {"usbll.crc5.wrong", "usbll.split_crc5.wrong"}},
        {ProblemKind::BadCrc16, {"usbll.crc16.wrong"}},
        {ProblemKind::InvalidPid, {"usbll.invalid_pid"}},
        {ProblemKind::UnexpectedPacket, {"usbll.invalid_pid_sequence"}},
        {ProblemKind::MalformedPacket, {"malformed"}},
    };
    QMap<quint32, QStringList> ours;
    // Kinds missing from the map, such as Babble or STALL, concern transactions and transfers and
    // are not compared. Adding 1 turns the position into tshark's frame number.
    for (const Problem& p : r.problems)
        if (kinds.contains(p.kind))
            ours[p.position + 1] << kinds.value(p.kind);
    // The same packets, each for one of the items tshark gives it.
    QCOMPARE(ours.keys(), expert.keys());
    // One common item is enough. A bad CRC5 brings two filter names, for plain and split tokens,
    // of which tshark may give just one, and tshark may list further items for the same frame.
    for (auto it = ours.begin(); it != ours.end(); ++it) {
        bool shared = false;
        for (const QString& item : it.value())
            shared = shared || expert.value(it.key()).contains(item);
        QVERIFY2(shared, qPrintable(QStringLiteral("packet %1: ours %2, tshark %3")
                                        .arg(it.key())
                                        .arg(it.value().join(','), expert.value(it.key()).join(','))));
    }
}

// Runs the tests without a GUI application, so no display is needed. The moc file has to be
// included after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestBusAnalysis)
#include "tst_busanalysis.moc"
