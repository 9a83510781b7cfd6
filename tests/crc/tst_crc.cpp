// CRC5 and CRC16 checks of single packets, and of every shared capture against the frames
// that tshark flags "Wrong CRC".
#include "capturefile.h"
#include "capturestore.h"
#include "crc.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "filterreplay.h"
#include "interface.h"
#include "messages.h"
#include "modelroles.h"
#include "packetstore.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QtTest>

#include <iostream>
#include <sstream>

namespace {

// BUSLENS_TEST_DATA comes from the build and has to be a string literal, as QStringLiteral works
// on literals alone. Both the list of findings and the captures are looked up below this
// directory.
const QString kData = QStringLiteral(BUSLENS_TEST_DATA);

// fromHex skips characters that are not hex digits, so a typing slip in a row gives a shorter
// packet instead of an error.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// An empty result means that packetError had nothing to report, either because the CRC matches or
// because the packet has none to check.
QString errorOf(const QByteArray& packet)
{
    return QString::fromStdString(
        usbcrc::packetError(reinterpret_cast<const uint8_t*>(packet.constData()), size_t(packet.size())));
}

// pcap (relative to the test data) -> frame numbers, from wrong-crc-frames.txt.
QMap<QString, QList<int>> tsharkFindings()
{
    // QMap keeps its keys sorted, which gives the rows built from it the same order on each run.
    QMap<QString, QList<int>> findings;
    QFile list(kData + QStringLiteral("/wrong-crc-frames.txt"));
    // A list that cannot be opened gives an empty map, which captures_data turns into a failure.
    if (!list.open(QIODevice::ReadOnly | QIODevice::Text))
        return findings;
    while (!list.atEnd()) {
        const QString line = QString::fromUtf8(list.readLine()).trimmed();
        // Blank lines and # lines would otherwise become map entries and then test rows for files
        // that do not exist.
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // The key is the text before the first colon, so "captures/a.pcap: 3 17" gives
        // captures/a.pcap the frames 3 and 17. Indexing creates the entry even when no number
        // follows, and that is how a capture with no bad CRC stays listed. A second line for the
        // same pcap would add to its frames.
        QList<int>& frames = findings[line.section(':', 0, 0).trimmed()];
        for (const QString& n : line.section(':', 1).split(' ', Qt::SkipEmptyParts))
            frames << n.toInt();
    }
    return findings;
}

}  // namespace

// Qt Test runs these slots in the order of their declaration and calls the slot with the suffix
// _data first to fill the rows of its test. A renamed test therefore needs its _data slot renamed
// with it.
class TestCrc : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void packetError_data();
    void packetError();
    void crc16MatchesBitByBit();
    void storedPacket();
    void captures_data();
    void captures();
    // The views are held to the same files and frame lists as the plain reader, so both tests
    // share one set of rows.
    void views_data() { captures_data(); }
    void views();
};

void TestCrc::initTestCase()
{
    // The worker's and decoder's trace lines would drown the test's own.
    testsupport::filterDebugLines(testsupport::DebugLines::Dropped);
}

void TestCrc::packetError_data()
{
    QTest::addColumn<QByteArray>("packet");
    // An empty string stands for a packet without an error. Otherwise the whole message is
    // compared, so a change of its wording breaks these rows.
    QTest::addColumn<QString>("error");

    // Expected values as tshark computes them for the same bytes.
    // Tokens: address, endpoint (or frame number) and CRC5, as captured.
    QTest::newRow("SETUP to 0.0") << hex("2D0010") << "";
    // The two bytes after the PID are read low byte first: 87 D8 is 0xD887. Its low 7 bits give
    // address 7, the next 4 give endpoint 1 and the top 5 give the CRC5, 0x1b.
    QTest::newRow("IN to 7.1") << hex("6987D8") << "";
    QTest::newRow("IN to 55.7 with the CRC5 of 7.1") << hex("69B7DB") << "bad CRC5 (expected 0x19, found 0x1b)";
    QTest::newRow("OUT to 4.0") << hex("E10428") << "";
    QTest::newRow("PING to 0.0") << hex("B40010") << "";
    // A SOF has an 11-bit frame number where a token has address and endpoint: FB 56 is 0x56FB,
    // whose low 11 bits are 0x6FB, or 1787.
    QTest::newRow("SOF frame 1787") << hex("A5FB56") << "";
    QTest::newRow("SOF frame 1723 with a bad CRC5") << hex("A5BBCE") << "bad CRC5 (expected 0x01, found 0x19)";
    QTest::newRow("IN with one address bit flipped") << hex("6986D8") << "bad CRC5 (expected 0x04, found 0x1b)";
    // E8 holds the CRC5 0x1d in its top 5 bits, while address 7 and endpoint 1 need 0x1b. The FF
    // behind it takes no part in the check.
    QTest::newRow("4-byte IN checked on its first 3 bytes")
        << hex("6987E8FF") << "bad CRC5 (expected 0x1b, found 0x1d)";

    // SPLIT: the CRC5 covers 19 bits, E/U and ET included.
    QTest::newRow("start split to hub 12") << hex("780C82C8") << "";
    QTest::newRow("complete split to hub 12") << hex("788C8210") << "";
    // Going from C8 to CC sets bit 2 of the last byte, which is the upper ET bit. The CRC5 in the
    // top 5 bits stays 0x19, so a check that left ET out would miss the change.
    QTest::newRow("split with its ET bits changed") << hex("780C82CC") << "bad CRC5 (expected 0x0d, found 0x19)";
    QTest::newRow("split with the CRC5 of a token") << hex("780C8210") << "bad CRC5 (expected 0x19, found 0x02)";

    // Data: CRC16 over the payload, low byte first.
    QTest::newRow("SETUP data stage") << hex("C38006000100004000DD94") << "";
    QTest::newRow("the check value of \"123456789\"") << hex("4B313233343536373839C8B4") << "";
    QTest::newRow("payload bit flipped") << hex("C38006000100004100DD94")
                                         << "bad CRC16 (expected 0x04dc, found 0x94dd)";
    QTest::newRow("CRC16 bytes swapped") << hex("4B313233343536373839B4C8")
                                         << "bad CRC16 (expected 0xb4c8, found 0xc8b4)";
    // With no payload the register keeps its start value 0xFFFF, and its complement 0x0000 is the
    // right CRC16. The next row sends the value without the complement and has to fail.
    QTest::newRow("zero-length DATA1") << hex("4B0000") << "";
    QTest::newRow("zero-length DATA0 with CRC16 ffff") << hex("C3FFFF") << "bad CRC16 (expected 0x0000, found 0xffff)";
    QTest::newRow("DATA2") << hex("87AA0000") << "bad CRC16 (expected 0xc0c0, found 0x0000)";
    QTest::newRow("MDATA") << hex("0FAA0000") << "bad CRC16 (expected 0xc0c0, found 0x0000)";

    // Nothing to check.
    QTest::newRow("ACK") << hex("D2") << "";
    QTest::newRow("ERR") << hex("3C") << "";
    // PRE and ERR share the PID 3C, so two bytes behind it do not make it a token with a CRC5.
    QTest::newRow("PRE token") << hex("3C0010") << "";
    QTest::newRow("unknown PID") << hex("FF1234") << "";
    // Packets too short to hold their CRC are passed over without an error; the rows from here on
    // cover that limit for tokens, splits and data, down to no bytes at all.
    QTest::newRow("2-byte IN has no CRC5 byte") << hex("6985") << "";
    QTest::newRow("3-byte SPLIT has no CRC5 byte") << hex("780C82") << "";
    QTest::newRow("2-byte data packet has no CRC16") << hex("C380") << "";
    QTest::newRow("empty packet") << QByteArray() << "";
}

void TestCrc::packetError()
{
    QFETCH(QByteArray, packet);
    QFETCH(QString, error);
    QCOMPARE(errorOf(packet), error);
    // packetCheck gives a verdict without the text. It has to answer Bad for exactly the packets
    // that get a message, or callers of the two would disagree.
    const usbcrc::Check check =
        usbcrc::packetCheck(reinterpret_cast<const uint8_t*>(packet.constData()), size_t(packet.size()));
    QCOMPARE(check == usbcrc::Bad, !error.isEmpty());
}

// The CRC16 runs eight bytes a step, or folds 16 at a time where the processor multiplies
// without carries; every length and alignment gives what one bit a step gives, both ways.
void TestCrc::crc16MatchesBitByBit()
{
    // The buffer must hold the larger offset plus the longest length: 3 + 1030 at most, which 1100
    // covers.
    std::vector<uint8_t> bytes(1100);
    // The fixed seed makes the bytes the same on each run, so a failing length can be repeated.
    // The bytes come from bits 16 to 23, because the low bits of such a generator repeat after
    // short periods.
    uint32_t seed = 12345;
    for (uint8_t& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = uint8_t(seed >> 16);
    }
    for (size_t offset : {size_t(0), size_t(3)}) {
        // Steps of one up to 40 try each remainder that blocks of 8 or 16 bytes can leave. After
        // that the odd step 37 keeps changing the remainder: 40 leaves 8 of 16, 77 leaves 13.
        for (size_t length = 0; length <= 1030; length += length < 40 ? 1 : 37) {
            // This is the reference: start at 0xFFFF, shift out the low bit first, apply the
            // reversed polynomial 0xA001, and complement at the end.
            unsigned reg = 0xFFFF;
            for (size_t i = 0; i < length; ++i) {
                reg ^= bytes[offset + i];
                for (int bit = 0; bit < 8; ++bit)
                    reg = (reg & 1) ? (reg >> 1) ^ 0xA001 : reg >> 1;
            }
            QCOMPARE(usbcrc::crc16(bytes.data() + offset, length), uint16_t(~reg & 0xFFFF));
            QCOMPARE(usbcrc::crc16Portable(bytes.data() + offset, length), uint16_t(~reg & 0xFFFF));
        }
    }
}

// The views ask by store position; a position without a packet has nothing to report.
void TestCrc::storedPacket()
{
    PacketStore store;
    for (const QByteArray& p : {hex("6987D8"), hex("69B7DB"), hex("C3FFFF")})
        store.append(reinterpret_cast<const uint8_t*>(p.constData()), uint32_t(p.size()), 0);
    QCOMPARE(usbcrc::storedPacketError(store, 0), std::string());
    QCOMPARE(usbcrc::storedPacketError(store, 1), std::string("bad CRC5 (expected 0x19, found 0x1b)"));
    QCOMPARE(usbcrc::storedPacketError(store, 2), std::string("bad CRC16 (expected 0x0000, found 0xffff)"));
    // Three packets fill positions 0 to 2, so 3 is the first position past the end; both it and -1
    // must give an empty string.
    QCOMPARE(usbcrc::storedPacketError(store, 3), std::string());
    QCOMPARE(usbcrc::storedPacketError(store, -1), std::string());
}

void TestCrc::captures_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QList<int>>("flagged");

    const QMap<QString, QList<int>> findings = tsharkFindings();
    // Without this check an unreadable list would leave the test with no proper rows to compare.
    QVERIFY2(!findings.isEmpty(), "wrong-crc-frames.txt is missing or empty");
    // Every shared capture must be listed; other listed pcaps are checked as well.
    const QStringList shared =
        QDir(kData + QStringLiteral("/captures")).entryList({QStringLiteral("*.pcap")}, QDir::Files, QDir::Name);
    QVERIFY(!shared.isEmpty());
    for (const QString& pcap : shared)
        QVERIFY2(findings.contains(QStringLiteral("captures/") + pcap),
                 qPrintable(pcap + " is not in wrong-crc-frames.txt: run scripts/wrong-crc-frames.sh"));
    for (auto it = findings.constBegin(); it != findings.constEnd(); ++it) {
        const QString pcap = kData + '/' + it.key();
        QTest::newRow(qPrintable(it.key())) << pcap << it.value();
        // Cutting the 5 characters of ".pcap" gives the name of the .zemta file beside it. That
        // file is held to the same frame numbers, so it must contain the same packets in the same
        // order.
        const QString twin = pcap.chopped(5) + QStringLiteral(".zemta");
        if (QFile::exists(twin))
            QTest::newRow(qPrintable(it.key().chopped(5) + QStringLiteral(".zemta"))) << twin << it.value();
    }
}

// Buslens flags exactly the packets that tshark flags, in every shared capture.
void TestCrc::captures()
{
    QFETCH(QString, file);
    QFETCH(QList<int>, flagged);

    std::vector<UsbPacket> packets;
    const capturefile::Result read = capturefile::readCapture(file, packets);
    QVERIFY2(read.ok(), qPrintable(read.message));
    // Frame numbers start at 1, so index 0 is reported as 1. Comparing whole lists catches missed
    // packets and wrongly flagged ones alike, and needs the numbers in the list file to be in
    // ascending order.
    QList<int> found;
    for (size_t i = 0; i < packets.size(); ++i)
        if (!usbcrc::packetError(packets[i].bytes.data(), packets[i].bytes.size()).empty())
            found << int(i + 1);
    QCOMPARE(found, flagged);
}

// The views mark the same packets: a packet-view item answers its packet's check as its error
// and as its tool tip; no other item of any view has either.
void TestCrc::views()
{
    QFETCH(QString, file);
    QFETCH(QList<int>, flagged);

    std::vector<UsbPacket> packets;
    QVERIFY(capturefile::readCapture(file, packets).ok());
    CaptureStore capture;
    capture.swap(packets);
    // Index 0 is the packet view, 1 the transfers view and 2 the parse view. They are declared
    // outside the block below because they are walked after the worker is gone.
    std::unique_ptr<CustomTreeModel> models[3];
    for (auto& m : models)
        m.reset(new CustomTreeModel(nullptr));
    {
        // String descriptors are reported on standard output while they are decoded.
        std::ostringstream report;
        std::streambuf* cout = std::cout.rdbuf(report.rdbuf());
        interface worker(capture);
        RowFeed* feed = connectWorkerRows(&worker, models[0].get(), models[1].get(), models[2].get());
        // The callback removes row deliveries still queued for the feed before it clears the feed
        // and the models. Otherwise old rows could arrive in models that were just emptied.
        filterReplay(&worker, FilterSettings(), [&] {
            QCoreApplication::removePostedEvents(feed, QEvent::MetaCall);
            feed->clear();
            for (auto& m : models)
                m->clearAll();
        });
        QTRY_VERIFY_WITH_TIMEOUT(worker.isIdle(), 120000);
        // An idle worker may still have posted rows that nobody has received; they are delivered
        // here so that the walk sees complete models.
        QCoreApplication::sendPostedEvents();
        std::cout.rdbuf(cout);
    }

    const std::shared_ptr<PacketStore> store = capture.current();
    QList<int> marked;
    QStringList unexpected;
    // A lambda cannot call itself by name, so it is held in a std::function that it captures by
    // reference.
    std::function<void(const QAbstractItemModel&, const QModelIndex&, const QString&)> visit =
        [&](const QAbstractItemModel& model, const QModelIndex& parent, const QString& where) {
            for (int r = 0; r < model.rowCount(parent); ++r) {
                const QModelIndex index = model.index(r, 0, parent);
                const QString error = index.data(ModelRole::Error).toString();
                const QVariant tip = index.data(Qt::ToolTipRole);
                // Top-level items of the packet view stand for packets. Their children, and the
                // items of the other two views, go to the branch that allows neither an error nor
                // a tool tip.
                if (&model == models[0].get() && !parent.isValid()) {
                    const int position = index.data(ModelRole::FirstPacket).toInt();
                    const QString check = QString::fromStdString(usbcrc::storedPacketError(*store, position));
                    // The validity of the tool tip is tested apart from its text, because a valid
                    // but empty tip would compare equal to an empty check.
                    if (error != check || tip.toString() != check || tip.isValid() != !check.isEmpty())
                        unexpected << QStringLiteral("packet %1: error \"%2\", tool tip \"%3\", check \"%4\"")
                                          .arg(position + 1)
                                          .arg(error, tip.toString(), check);
                    if (!error.isEmpty())
                        marked << position + 1;
                } else if (!error.isEmpty() || tip.isValid()) {
                    unexpected << QStringLiteral("%1 row %2: error \"%3\", tool tip \"%4\"")
                                      .arg(where)
                                      .arg(r)
                                      .arg(error, tip.toString());
                }
                visit(model, index, where + QStringLiteral(" > row %1").arg(r));
            }
        };
    visit(*models[0], QModelIndex(), QStringLiteral("packet view"));
    visit(*models[1], QModelIndex(), QStringLiteral("transfers view"));
    visit(*models[2], QModelIndex(), QStringLiteral("parse view"));
    QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.mid(0, 5).join('\n')));
    // This comparison also fails when a flagged packet has no row of its own or when rows are out
    // of capture order.
    QCOMPARE(marked, flagged);
}

// The macro sets up a QCoreApplication, which the queued row deliveries in views need, and no
// display is required.
QTEST_GUILESS_MAIN(TestCrc)
#include "tst_crc.moc"
