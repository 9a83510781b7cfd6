// Tests of the capture files: .zemta layout and bad files, pcap/pcapng, the real captures.
#include "capturefile.h"
#include "packetstore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <pcap/pcap.h>

#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <optional>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using Packets = std::vector<UsbPacket>;
// Lets Packets be a column type of the data tables. The macro has to stand outside the unnamed
// namespace.
Q_DECLARE_METATYPE(Packets)

namespace {

// The length always matches the bytes here; a test that wants them to disagree changes it
// afterwards.
UsbPacket packet(quint64 timestamp, const QByteArray& bytes)
{
    UsbPacket p;
    p.timestamp = timestamp;
    p.length = bytes.size();
    p.bytes.assign(bytes.begin(), bytes.end());
    return p;
}

// One line per packet, so that a comparison failure shows the first packet that differs.
QStringList describe(const Packets& packets)
{
    // Time, stored length and bytes all go into the line, so a wrong length shows even when the
    // bytes agree.
    QStringList lines;
    for (const UsbPacket& p : packets)
        lines << QStringLiteral("%1 %2 %3")
                     .arg(p.timestamp)
                     .arg(p.length)
                     .arg(QString::fromLatin1(
                         QByteArray(reinterpret_cast<const char*>(p.bytes.data()), int(p.bytes.size())).toHex(' ')));
    return lines;
}

// Packets with their wall-clock times: each time plus the capture's start.
Packets onTheWallClock(Packets packets, uint64_t startTime)
{
    // Works on its own copy, as the packets are passed by value; the caller's times stay counted
    // from the start.
    for (UsbPacket& p : packets)
        p.timestamp += startTime;
    return packets;
}

// An integer in big- or little-endian byte order.
template <typename T>
QByteArray endian(T v, bool big)
{
    // The argument's type sets the width: a quint16 gives 2 bytes, a quint64 gives 8.
    QByteArray b(sizeof(T), 0);
    if (big)
        qToBigEndian(v, b.data());
    else
        qToLittleEndian(v, b.data());
    return b;
}
// The big-endian helpers build .zemta fields, the little-endian ones pcapng fields.
QByteArray be32(quint32 v)
{
    return endian(v, true);
}
QByteArray be64(quint64 v)
{
    return endian(v, true);
}
QByteArray le32(quint32 v)
{
    return endian(v, false);
}
QByteArray le16(quint16 v)
{
    return endian(v, false);
}

// A .zemta record: timestamp, length, byte count and bytes.
QByteArray record(quint64 timestamp, qint32 length, quint32 count, const QByteArray& bytes)
{
    // Length and count are separate arguments because the format stores both and they may differ.
    // A record takes 16 bytes plus its data; a count of 0xFFFFFFFF with no data stands for a null
    // byte array.
    return be64(timestamp) + be32(quint32(length)) + be32(count) + bytes;
}

// A file that cannot be opened gives an empty array, the same as an empty file.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Opening for writing empties an existing file, so data rows can reuse one name in the shared
// folder.
void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

// A pcap written by libpcap itself, for the link types and precisions this program never writes.
void writeLibpcapFile(const QString& path, int linkType, int precision,
                      const QVector<QPair<timeval, QByteArray>>& records)
{
    // A "dead" handle has no capture behind it; it only tells the dumper which link type, snapshot
    // length and time precision to put into the file header.
    pcap_t* dead = pcap_open_dead_with_tstamp_precision(linkType, 65535, u_int(precision));
    QVERIFY(dead);
    pcap_dumper_t* dumper = pcap_dump_open(dead, QFile::encodeName(path).constData());
    QVERIFY(dumper);
    for (const auto& r : records) {
        pcap_pkthdr h{};
        h.ts = r.first;
        // Equal captured and original lengths: no packet is marked as cut by the snapshot length.
        h.caplen = h.len = bpf_u_int32(r.second.size());
        pcap_dump(reinterpret_cast<u_char*>(dumper), &h, reinterpret_cast<const u_char*>(r.second.constData()));
    }
    // Closing the dumper writes out what is still buffered, so the file is complete when the
    // caller reads it.
    pcap_dump_close(dumper);
    pcap_close(dead);
}

// Smallest pcapng of link type 288: section header, one interface (microsecond timestamps,
// the pcapng default) and one enhanced packet block per packet.
QByteArray pcapng(const QVector<QPair<quint64, QByteArray>>& packetsUs)
{
    QByteArray f;
    // The block's length stands at both ends: 4 type + 4 length + 4 byte-order mark + 2 + 2
    // version + 8 section length + 4 length = 28.
    f += le32(0x0A0D0D0A) + le32(28) + le32(0x1A2B3C4D) + le16(1) + le16(0) + QByteArray(8, char(0xFF)) + le32(28);
    // Here 4 + 4 + 2 + 2 + 4 + 4 = 20 bytes. Without a time resolution option the unit is the
    // microsecond.
    f += le32(1) + le32(20) + le16(288) + le16(0) + le32(65535) + le32(20);
    for (const auto& p : packetsUs) {
        QByteArray data = p.second;
        // Blocks are aligned to 4 bytes, so 3 bytes of data take up 4.
        while (data.size() % 4)
            data += char(0);
        // Eight 4-byte fields surround the data. A 3-byte packet gives 32 + 4 = 36.
        const quint32 total = 32 + quint32(data.size());
        // The time is stored as two halves, the high one first. Both packet lengths give the size
        // without the padding, only the block's length includes it.
        f += le32(6) + le32(total) + le32(0) + le32(quint32(p.first >> 32)) + le32(quint32(p.first)) +
             le32(quint32(p.second.size())) + le32(quint32(p.second.size())) + data + le32(total);
    }
    return f;
}

// pcapng blocks, little-endian: a section header, an interface (link type, snapshot length,
// optional time resolution and offset options) and an enhanced packet on an interface.
QByteArray block(quint32 type, const QByteArray& body)
{
    QByteArray b = body;
    while (b.size() % 4)
        b += char(0);
    // The type and the two copies of the length make 12 bytes: a 5-byte body is padded to 8 and
    // gives a block of 20.
    const quint32 total = 12 + quint32(b.size());
    return le32(type) + le32(total) + b + le32(total);
}
QByteArray sectionHeader()
{
    return block(0x0A0D0D0A, le32(0x1A2B3C4D) + le16(1) + le16(0) + QByteArray(8, char(0xFF)));
}
// A resolution below 0 and an offset of 0 leave their options out, so that the reader has to apply
// the defaults.
QByteArray interfaceBlock(quint16 linkType, quint32 snapLength, int resolution = -1, qint64 offsetSeconds = 0)
{
    QByteArray options;
    // The one-byte value is filled up to 4 bytes. It is a power of ten (9 for nanoseconds), or a
    // power of two when its top bit is set (0x80 | 10 for 1/1024 s).
    if (resolution >= 0)
        options += le16(9) + le16(1) + QByteArray(1, char(resolution)) + QByteArray(3, 0);
    // The offset is a signed 64-bit number of seconds, so it can also shift times before 1970.
    if (offsetSeconds)
        options += le16(14) + le16(8) + endian(offsetSeconds, false);
    // The end-of-options mark is written only when there are options to end.
    if (!options.isEmpty())
        options += le32(0);
    return block(1, le16(linkType) + le16(0) + le32(snapLength) + options);
}
// block() pads the data: the five fields before it take 20 bytes, so aligning the body aligns the
// data as well. The time is given in the interface's own unit.
QByteArray packetBlock(quint32 interfaceId, quint64 units, const QByteArray& data)
{
    return block(6, le32(interfaceId) + le32(quint32(units >> 32)) + le32(quint32(units)) + le32(quint32(data.size())) +
                        le32(quint32(data.size())) + data);
}

// Sets an environment variable for the lifetime of the object.
struct ScopedEnv {
    // Keeps the pointer, not a copy, so the variable's name must outlive the object; the callers
    // pass string literals.
    ScopedEnv(const char* variable, const QByteArray& value) : name(variable) { qputenv(name, value); }
    // Unsets the variable instead of restoring an earlier value.
    ~ScopedEnv() { qunsetenv(name); }
    const char* name;
};

const QString kCaptures = QStringLiteral(BUSLENS_TEST_DATA "/captures");

// A store's packets, as describe() shows a vector's.
QStringList describe(const PacketStore& store)
{
    // Builds plain packets from the store, so that both kinds of container are compared through
    // the same text.
    Packets packets;
    for (uint32_t i = 0; i < store.size(); ++i) {
        const PacketStore::Packet p = store.at(i);
        UsbPacket u;
        u.timestamp = p.timestamp;
        // The names cross over here: claimed is the length stored in the file, while the store's
        // length is the number of bytes held.
        u.length = p.claimed;
        u.bytes.assign(p.bytes, p.bytes + p.length);
        packets.push_back(u);
    }
    return describe(packets);
}

// The same content as packet(5, "held"), so a test can tell by describe() whether a failed read
// left the store alone.
std::shared_ptr<PacketStore> heldStore()
{
    auto store = std::make_shared<PacketStore>();
    store->append(reinterpret_cast<const uint8_t*>("held"), 4, 5);
    return store;
}

}  // namespace

// The tests write a file or feed a pipe, read it through capturefile and compare describe() texts,
// so a mismatch names the packet. Tests of refusals start with a container that holds one packet
// "held" and check that it is unchanged. One temporary folder serves all tests and their data
// rows, so files stay there from one row to the next.
class TestCaptureFile : public QObject
{
    Q_OBJECT

private slots:
    void init() { QVERIFY(dir.isValid()); }

    void zemtaLayout_data();
    void zemtaLayout();
    void zemtaRoundTrip();
    void badZemta_data();
    void badZemta();
    void fileThatCannotBeOpened();
    void failedSaveKeepsOldFile();
    void pcapRoundTrip();
    void pcapPrecisions_data();
    void pcapPrecisions();
    void badPcap_data();
    void badPcap();
    void formatByContentAndName_data();
    void formatByContentAndName();
    void realCaptures_data();
    void realCaptures();
    void pcapngTimes_data();
    void pcapngTimes();
    void pcapngInterfacesWithDifferentSnapLengths();
    void cutFiles_data();
    void cutFiles();
    void pcapngOtherLinkTypes_data();
    void pcapngOtherLinkTypes();
    void simplePacketLongerThanItsBlock();
    void damagedStreams_data();
    void damagedStreams();
    void liveStream();
    void countBeyondMemory();
    void specialFiles_data();
    void specialFiles();
    void pipesAndFifosWithAWriter_data();
    void pipesAndFifosWithAWriter();
    void stalledWriterWithALimit();
    void failedWriteNamesTheReason_data();
    void failedWriteNamesTheReason();
    void readIntoAStore_data();
    void readIntoAStore();
    void cancelledRead_data();
    void cancelledRead();

private:
    QString path(const QString& name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

// The expected files are spelled out byte by byte instead of being made by the writer, so that a
// mistake shared by writer and reader cannot pass.
void TestCaptureFile::zemtaLayout_data()
{
    QTest::addColumn<Packets>("packets");
    QTest::addColumn<QByteArray>("file");

    QTest::newRow("empty store: 4 bytes") << Packets{} << be32(0);
    QTest::newRow("one 3-byte packet: 23 bytes")
        << Packets{packet(0x0102030405060708ull, QByteArray::fromHex("2d0010"))}
        << QByteArray::fromHex("00000001"
                               "0102030405060708"
                               "00000003"
                               "00000003"
                               "2d0010");
    // A packet without bytes is written with the count 0xFFFFFFFF, not 0.
    QTest::newRow("packet without bytes: null byte array")
        << Packets{packet(7, QByteArray())} << be32(1) + record(7, 0, 0xFFFFFFFFu, QByteArray());
    QTest::newRow("time value with the top bit set, written bit for bit")
        << Packets{packet(0xFFFFFFFFFFFFFFFEull, QByteArray::fromHex("d2"))}
        << be32(1) + record(0xFFFFFFFFFFFFFFFEull, 1, 1, QByteArray::fromHex("d2"));
}

void TestCaptureFile::zemtaLayout()
{
    QFETCH(Packets, packets);
    QFETCH(QByteArray, file);

    const QString out = path("layout.zemta");
    QVERIFY(capturefile::writeZemta(out, packets).ok());
    // Compared as hex so that a failure shows readable bytes.
    QCOMPARE(readAll(out).toHex(), file.toHex());

    Packets back;
    const auto result = capturefile::readZemta(out, back);
    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(describe(back), describe(packets));
}

void TestCaptureFile::zemtaRoundTrip()
{
    Packets packets;
    // Packet 8 has the time 8000001 and 11 bytes of 0xCB; each fifth packet, from the first on,
    // has no bytes. Sizes and contents thus change from record to record, and a reader that loses
    // its place is noticed.
    for (int i = 0; i < 50; ++i)
        packets.push_back(
            packet(1000000ull * quint64(i) + quint64(i % 7), QByteArray(i % 5 == 0 ? 0 : 3 + i, char(0xC3 ^ i))));
    packets.push_back(packet(42, QByteArray(5000, char(0x4B))));  // longer than the decoder takes
    // length is kept as stored, even when it disagrees with the byte count
    UsbPacket odd = packet(43, QByteArray::fromHex("a5"));
    odd.length = 9;
    packets.push_back(odd);

    const QString out = path("roundtrip.zemta");
    QVERIFY(capturefile::writeZemta(out, packets).ok());
    // Starts with a packet in it, so the test also shows that a read replaces the contents and
    // does not append.
    Packets back{packet(1, "old")};
    QVERIFY(capturefile::readZemta(out, back).ok());
    QCOMPARE(describe(back), describe(packets));
}

void TestCaptureFile::badZemta_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("problem");

    QTest::newRow("empty file") << QByteArray() << "it holds 0 bytes, too few for the packet count";
    QTest::newRow("shorter than the count")
        << QByteArray::fromHex("000000") << "it holds 3 bytes, too few for the packet count";
    QTest::newRow("negative count") << be32(0xFFFFFFFFu) << "its packet count is negative (-1)";
    // A record takes at least 16 bytes, so 20 bytes less the 4 of the count leave room for (20 -
    // 4) / 16 = 1 packet.
    QTest::newRow("count beyond what the file can hold")
        << be32(0x7FFFFFFF) + QByteArray(16, 0)
        << "it announces 2147483647 packets, but its 20 bytes can hold at most 1";
}

void TestCaptureFile::badZemta()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, problem);

    const QString in = path("bad.zemta");
    writeAll(in, file);
    // A refused file must not touch what the caller already holds.
    Packets held{packet(5, "held")};
    const auto result = capturefile::readCapture(in, held);
    QCOMPARE(int(result.status), int(capturefile::Status::Invalid));
    QCOMPARE(result.message, in + " is not a complete capture file: " + problem);
    QCOMPARE(describe(held), describe({packet(5, "held")}));
}

void TestCaptureFile::fileThatCannotBeOpened()
{
    const QString missing = path("missing.zemta");
    Packets held{packet(5, "held")};
    // Both names are tried because the message must begin with the path whichever format the name
    // suggests.
    for (const QString& name : {missing, path("missing.pcap")}) {
        const auto result = capturefile::readCapture(name, held);
        QCOMPARE(int(result.status), int(capturefile::Status::OpenFailed));
        QVERIFY2(result.message.startsWith(name + ": "), qPrintable(result.message));
    }
    QCOMPARE(describe(held), describe({packet(5, "held")}));

    // The folder does not exist, so each of the three formats has to fail at opening the output,
    // before a packet is written.
    const QString noDir = path("no/such/dir/out.zemta");
    for (auto format : {capturefile::Format::Zemta, capturefile::Format::Pcap, capturefile::Format::Pcapng})
        QCOMPARE(int(capturefile::writeCapture(noDir, held, format).status), int(capturefile::Status::OpenFailed));
}

void TestCaptureFile::failedSaveKeepsOldFile()
{
    const QString out = path("keep.pcap");
    writeAll(out, "previous capture");
    // The first packet is fine and only the second is one byte over the limit, so the refusal can
    // come after output has begun. The old file has to survive even then.
    const Packets tooLong{packet(1, "ok"), packet(2, QByteArray(capturefile::kPcapMaxRecord + 1, 'x'))};
    const auto result = capturefile::writePcap(out, tooLong);
    QCOMPARE(int(result.status), int(capturefile::Status::Invalid));
    QVERIFY2(result.message.contains("packet 2 holds 262145 bytes"), qPrintable(result.message));
    QCOMPARE(readAll(out), QByteArray("previous capture"));

    // 2^32 seconds still fit into 64-bit nanoseconds, but not into the 32-bit seconds of a pcap
    // record.
    const Packets lateTime{packet(quint64(0x100000000ull) * 1000000000ull, "x")};
    QCOMPARE(int(capturefile::writePcap(out, lateTime).status), int(capturefile::Status::Invalid));
    QCOMPARE(readAll(out), QByteArray("previous capture"));
}

void TestCaptureFile::pcapRoundTrip()
{
    // Covers both sides of a full second (999999999 and 1000000000), a packet without bytes and
    // two packets at the same time, whose order has to be kept.
    const Packets packets{packet(0, QByteArray::fromHex("a5de1e")),
                          packet(1, QByteArray()),
                          packet(999999999, QByteArray::fromHex("2d0010")),
                          packet(1000000000, QByteArray::fromHex("c3") + QByteArray(1026, 'z')),
                          packet(1234567890123456789ull, QByteArray::fromHex("d2")),
                          packet(1234567890123456789ull, QByteArray::fromHex("5a"))};
    const QString out = path("roundtrip.pcap");
    QVERIFY(capturefile::writePcap(out, packets).ok());

    // The pcap file header is 24 bytes long and holds the link type in its last four.
    const QByteArray head = readAll(out).left(24);
    QCOMPARE(head.left(4).toHex(), QByteArray("4d3cb2a1"));  // nanosecond pcap, little-endian
    QCOMPARE(qFromLittleEndian<quint32>(head.constData() + 20), quint32(288));

    Packets back{packet(5, "held")};
    const auto result = capturefile::readCapture(out, back);
    QVERIFY2(result.ok(), qPrintable(result.message));
    // Read back, times count from the first packet, whose time is the capture's start.
    QCOMPARE(result.startTime, uint64_t(0));
    QCOMPARE(describe(back), describe(packets));

    // A capture with a start: written as wall-clock times, read back as the same two parts.
    const uint64_t start = 1648585920917463000ull;
    QVERIFY(capturefile::writePcap(out, packets, start).ok());
    // Kept in memory because the same path is written again below.
    const QByteArray first = readAll(out);
    const auto again = capturefile::readCapture(out, back);
    QVERIFY2(again.ok(), qPrintable(again.message));
    QCOMPARE(again.startTime, start);
    QCOMPARE(describe(back), describe(packets));
    QVERIFY(capturefile::writePcap(out, back, again.startTime).ok());
    // Packets and start together hold all that the file said, so writing them again gives the same
    // bytes.
    QVERIFY(readAll(out) == first);
}

void TestCaptureFile::pcapPrecisions_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<Packets>("expected");

    // Times since the first packet, at 3.000005 s.
    const Packets expected{packet(0, QByteArray::fromHex("a5de1e")), packet(999994000, QByteArray::fromHex("d2"))};
    // The packets lie at 3.000005 s and 3.999999 s, so the second comes 0.999994 s = 999994000 ns
    // after the first.
    QTest::newRow("pcap, microseconds") << "pcap" << expected;
    QTest::newRow("pcapng, microseconds") << "pcapng" << expected;
}

void TestCaptureFile::pcapPrecisions()
{
    QFETCH(QString, kind);
    QFETCH(Packets, expected);

    const QString in = path("precision." + kind);
    // Both branches write the same two instants, once as seconds and microseconds, once as a
    // single count of microseconds, so one expected result serves both.
    if (kind == "pcap") {
        writeLibpcapFile(
            in, 288, PCAP_TSTAMP_PRECISION_MICRO,
            {{timeval{3, 5}, QByteArray::fromHex("a5de1e")}, {timeval{3, 999999}, QByteArray::fromHex("d2")}});
    } else {
        writeAll(in, pcapng({{3000005, QByteArray::fromHex("a5de1e")}, {3999999, QByteArray::fromHex("d2")}}));
    }
    Packets back;
    const auto result = capturefile::readCapture(in, back);
    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(describe(back), describe(expected));
    // 3000005 microseconds in nanoseconds.
    QCOMPARE(result.startTime, uint64_t(3000005000ull));
}

void TestCaptureFile::badPcap_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected");  // message after "<path> "

    QTest::newRow("wrong link type")
        << "ethernet"
        << "holds packets of link type 1 (EN10MB), not raw USB 2.0 packets (link type 288)";
    // The text after the colon comes from libpcap, so only the part before it is fixed here.
    QTest::newRow("cut inside the file header") << "cut-header"
                                                << "could not be read as pcap: ";
    QTest::newRow("not a pcap at all") << "text"
                                       << "could not be read as pcap: ";
}

void TestCaptureFile::badPcap()
{
    QFETCH(QString, kind);
    QFETCH(QString, expected);

    const QString in = path(kind + ".pcap");
    if (kind == "ethernet") {
        // The bytes themselves do not matter; the link type in the file header is enough for the
        // refusal.
        writeLibpcapFile(in, 1, PCAP_TSTAMP_PRECISION_MICRO, {{timeval{1, 0}, QByteArray(60, 0)}});
    } else if (kind == "text") {
        writeAll(in, "this is a note about a capture, not a capture\n");
    } else {
        // The cut-header row starts from a valid pcap and keeps only the first 10 of the 24 header
        // bytes.
        QVERIFY(capturefile::writePcap(in, {packet(1, "abc"), packet(2, "defgh")}).ok());
        const QByteArray whole = readAll(in);
        writeAll(in, kind == "truncated" ? whole.left(whole.size() - 2) : whole.left(10));
    }

    Packets held{packet(5, "held")};
    const auto result = capturefile::readCapture(in, held);
    QCOMPARE(int(result.status), int(capturefile::Status::Invalid));
    const QString message = in + ' ' + expected;
    QVERIFY2(result.message.startsWith(message), qPrintable(result.message));
    // A message that ends right at the expected text would lack the reason. The link type message
    // is already complete and is exempt.
    QVERIFY2(result.message.size() > message.size() || kind == "ethernet", "libpcap's own reason is missing");
    QCOMPARE(describe(held), describe({packet(5, "held")}));
}

void TestCaptureFile::formatByContentAndName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("writePcap");

    // The names say nothing about the content or contradict it; reading has to go by the content.
    QTest::newRow("pcap under another name") << "capture.bin" << true;
    QTest::newRow("pcap named .zemta") << "capture.zemta" << true;
    QTest::newRow(".zemta under another name") << "capture.dat" << false;
}

void TestCaptureFile::formatByContentAndName()
{
    QFETCH(QString, name);
    QFETCH(bool, writePcap);

    // Case does not matter, and only the last part of the path counts: "a.pcap/b" has no extension
    // there and falls back to .zemta.
    QCOMPARE(capturefile::formatForName("a/b.PCAP"), capturefile::Format::Pcap);
    QCOMPARE(capturefile::formatForName("a/b.pcapng"), capturefile::Format::Pcapng);
    QCOMPARE(capturefile::formatForName("a.pcap/b"), capturefile::Format::Zemta);

    const Packets packets{packet(10, "abc"), packet(20, QByteArray())};
    const QString file = path(name);
    QVERIFY(capturefile::writeCapture(file, packets, writePcap ? capturefile::Format::Pcap : capturefile::Format::Zemta)
                .ok());
    Packets back;
    const auto result = capturefile::readCapture(file, back);
    QVERIFY2(result.ok(), qPrintable(result.message));
    // However the reader divides the times between startTime and the packets, their sums must be
    // 10 and 20 again.
    QCOMPARE(describe(onTheWallClock(back, result.startTime)), describe(packets));
}

void TestCaptureFile::realCaptures_data()
{
    QTest::addColumn<QString>("base");
    // The folder is listed at run time, so a new .pcap becomes a row by itself; it needs a .zemta
    // of the same base name beside it.
    const QStringList names = QDir(kCaptures).entryList({"*.pcap"}, QDir::Files, QDir::Name);
    QVERIFY(!names.isEmpty());
    // Cuts off the five characters of ".pcap"; the test adds either extension itself.
    for (const QString& name : names)
        QTest::newRow(qPrintable(name)) << kCaptures + '/' + name.chopped(5);
}

// Every real capture opens in both formats with the same packets, its times counted from the
// first packet; a .zemta taken through pcap and back is byte for byte the file it was, and so
// is a pcap taken through the store with its start.
void TestCaptureFile::realCaptures()
{
    QFETCH(QString, base);

    Packets fromPcap, fromZemta;
    auto result = capturefile::readCapture(base + ".pcap", fromPcap);
    QVERIFY2(result.ok(), qPrintable(result.message));
    result = capturefile::readCapture(base + ".zemta", fromZemta);
    QVERIFY2(result.ok(), qPrintable(result.message));
    QVERIFY(!fromPcap.empty());
    QCOMPARE(describe(fromPcap), describe(fromZemta));

    const QString viaPcap = path("via.pcap"), back = path("back.zemta");
    // Without a start the times are written as they are, counted from zero, so reading them back
    // gives the same numbers for the .zemta.
    QVERIFY(capturefile::writePcap(viaPcap, fromZemta).ok());
    Packets reread;
    QVERIFY(capturefile::readPcap(viaPcap, reread).ok());
    QVERIFY(capturefile::writeZemta(back, reread).ok());
    QVERIFY(readAll(back) == readAll(base + ".zemta"));

    QVERIFY(fromPcap.front().timestamp == 0);
    const auto again = capturefile::readCapture(viaPcap, reread);
    // Reuses the path of back for a pcap. The name does not matter, as writePcap is called
    // directly and only the bytes are compared.
    QVERIFY(capturefile::writePcap(back, reread, again.startTime).ok());
    QVERIFY(readAll(back) == readAll(viaPcap));
}

void TestCaptureFile::pcapngTimes_data()
{
    // units is the raw 64-bit count in the interface's unit, startTime the nanoseconds it must
    // turn into.
    QTest::addColumn<QByteArray>("interface");
    QTest::addColumn<quint64>("units");
    QTest::addColumn<quint64>("startTime");  // 0: refused
    QTest::addColumn<QString>("problem");

    QTest::newRow("5 000 000 000 s, past 32 bits") << interfaceBlock(288, 65535) << quint64(5000000000ull * 1000000)
                                                   << quint64(5000000000ull * 1000000000ull) << QString();
    QTest::newRow("nanosecond resolution") << interfaceBlock(288, 65535, 9) << quint64(1234567890123456789ull)
                                           << quint64(1234567890123456789ull) << QString();
    // 3584 units of 1/1024 s are 3.5 s.
    QTest::newRow("binary resolution 2^-10")
        << interfaceBlock(288, 65535, 0x80 | 10) << quint64(3 * 1024 + 512) << quint64(3500000000ull) << QString();
    // 1000000 microseconds are 1 s, and the offset of 100 s makes it 101 s.
    QTest::newRow("positive offset") << interfaceBlock(288, 65535, -1, 100) << quint64(1000000)
                                     << quint64(101000000000ull) << QString();
    // 1 s - 100 s = -99 s, which unsigned nanoseconds since 1970 cannot express.
    QTest::newRow("offset before 1970")
        << interfaceBlock(288, 65535, -1, -100) << quint64(1000000) << quint64(0)
        << "packet 1: its time (-99 s) lies before 1970, which the packet store cannot hold";
    // Resolution 0 makes the unit a whole second. 20000000000 s would be 2 * 10^19 ns, while 64
    // bits end near 1.8 * 10^19.
    QTest::newRow("beyond 64-bit nanoseconds")
        << interfaceBlock(288, 65535, 0) << quint64(20000000000ull) << quint64(0)
        << "packet 1: its time (20000000000 s) lies beyond what 64-bit nanoseconds can hold";
}

// pcapng times are 64-bit counts of the interface's unit, shifted by its offset; a time the
// store cannot hold refuses the file with the packet's number.
void TestCaptureFile::pcapngTimes()
{
    QFETCH(QByteArray, interface);
    QFETCH(quint64, units);
    QFETCH(quint64, startTime);
    QFETCH(QString, problem);

    const QString in = path("times.pcapng");
    // Both packets carry the same time, so each must come out at 0 and the whole time must move
    // into startTime.
    writeAll(in, sectionHeader() + interface + packetBlock(0, units, QByteArray::fromHex("d2")) +
                     packetBlock(0, units, QByteArray::fromHex("5a")));
    Packets back{packet(5, "held")};
    const auto result = capturefile::readCapture(in, back);
    if (startTime) {
        QVERIFY2(result.ok(), qPrintable(result.message));
        QCOMPARE(quint64(result.startTime), startTime);
        QCOMPARE(describe(back),
                 describe({packet(0, QByteArray::fromHex("d2")), packet(0, QByteArray::fromHex("5a"))}));
    } else {
        QCOMPARE(int(result.status), int(capturefile::Status::Invalid));
        // The problem names packet 1: the first time that does not fit ends the reading.
        QCOMPARE(result.message, in + " could not be read as pcapng: " + problem);
        QCOMPARE(describe(back), describe({packet(5, "held")}));
    }
}

// libpcap keeps one snapshot length per file; the file's own blocks are read instead.
void TestCaptureFile::pcapngInterfacesWithDifferentSnapLengths()
{
    const QString in = path("two-interfaces.pcapng");
    // Each packet's time uses its own interface's unit: 2000000 microseconds and 2000001000
    // nanoseconds lie 1000 ns apart. Reading both with one unit would put them far from each
    // other.
    writeAll(in, sectionHeader() + interfaceBlock(288, 65535) + interfaceBlock(288, 1024, 9) +
                     packetBlock(0, 2000000, QByteArray::fromHex("2d0010")) +
                     packetBlock(1, 2000001000, QByteArray::fromHex("c3")));
    Packets back;
    const auto result = capturefile::readCapture(in, back);
    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(quint64(result.startTime), quint64(2000000000));
    QCOMPARE(describe(back),
             describe({packet(0, QByteArray::fromHex("2d0010")), packet(1000, QByteArray::fromHex("c3"))}));

    // A block that is no packet and longer than the rest of the file is refused before
    // anything is allocated for it.
    writeAll(in, sectionHeader() + le32(5) + le32(16000000) + QByteArray(20, 0));
    // The 28 bytes count from the start of the block: 4 for its type, 4 for its length and the 20
    // zeros.
    QCOMPARE(capturefile::readCapture(in, back).message,
             in + " could not be read as pcapng: a block claims 16000000 bytes, but only 28 remain");
}

// A sparse 32 GB .zemta whose count says 2^31-1: it could hold them, but memory cannot. The
// reader stops at the capture memory limit instead of running out.
void TestCaptureFile::countBeyondMemory()
{
    const QString in = path("huge.zemta");
    {
        // The inner scope closes the file, so that it has its full size before it is read.
        QFile f(in);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(be32(0x7FFFFFFF));
        // One record of 16 bytes for each announced packet, so the count passes the check against
        // the file's size and the read gets as far as the memory limit. The bytes that were never
        // written read as zeros.
        QVERIFY(f.resize(4 + qint64(0x7FFFFFFF) * 16));
    }
    // Lowers the limit so that the read stops early; the variable is unset again at the end of the
    // test.
    ScopedEnv limit("BUSLENS_CAPTURE_LIMIT_MB", "16");
    Packets held{packet(5, "held")};
    const auto result = capturefile::readCapture(in, held);
    QCOMPARE(int(result.status), int(capturefile::Status::Invalid));
    // The packet number is left open, as it depends on how much memory each packet takes in the
    // reader.
    QVERIFY2(result.message.startsWith(in + " was not opened: its packets need more memory than "
                                            "the capture memory limit of 16 MB (reached at packet "),
             qPrintable(result.message));
    QCOMPARE(describe(held), describe({packet(5, "held")}));
    // Removed at once instead of leaving a file of this nominal size until the folder is deleted.
    QFile::remove(in);
}

void TestCaptureFile::specialFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("FIFO without a writer") << "fifo"
                                           << "it is a FIFO that no program wrote to within a second";
    QTest::newRow("folder") << "folder"
                            << "it is a folder, not a capture file";
    QTest::newRow("device") << "device"
                            << "it is a device, not a capture file";
}

// Refused within a second with a reason, never waited on.
void TestCaptureFile::specialFiles()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    QString in = path(kind + ".pcap");
    QFile::remove(in);
    // Each kind could hang a plain reader: opening a FIFO without a writer blocks, and /dev/zero
    // never ends.
    if (kind == "fifo")
        QCOMPARE(mkfifo(QFile::encodeName(in).constData(), 0600), 0);
    else if (kind == "folder")
        QVERIFY(QDir(dir.path()).mkdir(kind + ".pcap"));
    else
        in = "/dev/zero";
    Packets held{packet(5, "held")};
    QElapsedTimer clock;
    clock.start();
    const auto result = capturefile::readCapture(in, held);
    // Leaves 0.9 s of slack over the one second that the reader grants a FIFO.
    QVERIFY2(clock.elapsed() < 1900, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(int(result.status), int(capturefile::Status::OpenFailed));
    QCOMPARE(result.message, in + ": " + reason);
    QCOMPARE(describe(held), describe({packet(5, "held")}));
}

void TestCaptureFile::pipesAndFifosWithAWriter_data()
{
    QTest::addColumn<bool>("fifo");
    QTest::addColumn<bool>("pcap");
    QTest::addColumn<int>("delayMs");  // before the writer opens the FIFO
    QTest::newRow("pipe, pcap") << false << true << 0;
    QTest::newRow("pipe, .zemta") << false << false << 0;
    // The 300 ms stay below the second that a reader waits for a FIFO's first writer.
    QTest::newRow("FIFO, writer comes late, pcap") << true << true << 300;
    QTest::newRow("FIFO, .zemta") << true << false << 0;
}

// The format is told from the stream that is read, so a pipe reads like a file.
void TestCaptureFile::pipesAndFifosWithAWriter()
{
    QFETCH(bool, fifo);
    QFETCH(bool, pcap);
    QFETCH(int, delayMs);

    const QString file = path(pcap ? "source.pcap" : "source.zemta");
    // 70000 bytes are more than a Linux pipe holds by default (65536), so the writer has to wait
    // for the reader and the packet arrives in pieces.
    const Packets packets{packet(0, QByteArray::fromHex("2d0010")), packet(7, QByteArray(70000, 'z'))};
    QVERIFY(
        capturefile::writeCapture(file, packets, pcap ? capturefile::Format::Pcap : capturefile::Format::Zemta).ok());
    const QByteArray bytes = readAll(file);

    QString in;
    int writeEnd = -1;
    if (fifo) {
        in = path("stream");  // no extension: the content decides
        QFile::remove(in);
        QCOMPARE(mkfifo(QFile::encodeName(in).constData(), 0600), 0);
    } else {
        int fds[2];
        QCOMPARE(pipe(fds), 0);
        in = QStringLiteral("/dev/fd/%1").arg(fds[0]);
        // The pipe's read end is passed by its /dev/fd name, so the reader opens it like any other
        // path.
        writeEnd = fds[1];
    }
    // Needs its own thread: opening a FIFO for writing blocks until a reader has opened it, and a
    // full pipe blocks until it is drained. Closing the descriptor at the end is what tells the
    // reader that the stream is over.
    std::thread writer([&] {
        QThread::msleep(ulong(delayMs));
        const int fd = fifo ? ::open(QFile::encodeName(in).constData(), O_WRONLY) : writeEnd;
        // A write may take fewer bytes than it was given, so the loop goes on from where the last
        // one stopped. A failed open skips it.
        for (int done = 0; fd >= 0 && done < bytes.size();) {
            const ssize_t w = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (w <= 0)
                break;
            done += int(w);
        }
        ::close(fd);
    });
    Packets back;
    const auto result = capturefile::readCapture(in, back);
    // Joined before any check, because a failed check returns from the test and destroying a
    // thread that is still joinable ends the program.
    writer.join();
    // The test's own read end is still open; its number is what follows the 8 characters of
    // "/dev/fd/".
    if (!fifo)
        ::close(QStringLiteral("%1").arg(in.mid(8)).toInt());
    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(describe(back), describe(packets));
}

// For the window's thread: a writer that holds the FIFO open and stops writing is given up.
void TestCaptureFile::stalledWriterWithALimit()
{
    const QString in = path("stalled");
    QFile::remove(in);
    QCOMPARE(mkfifo(QFile::encodeName(in).constData(), 0600), 0);
    std::atomic<bool> done{false};
    // Delivers enough to be recognised as a pcap, then keeps its end open, so the reader gets
    // neither more data nor an end of the stream.
    std::thread writer([&] {
        const int fd = ::open(QFile::encodeName(in).constData(), O_WRONLY);
        const QByteArray head = QByteArray::fromHex("4d3cb2a1");  // a pcap's first bytes, then nothing
        if (fd >= 0 && ::write(fd, head.constData(), 4) == 4) {
            while (!done)
                QThread::msleep(10);
        }
        ::close(fd);
    });
    Packets held{packet(5, "held")};
    // The third argument is the longest silence in milliseconds that the reader accepts from the
    // writer.
    const auto result = capturefile::readCapture(in, held, 300);
    // Has to precede the join, since the writer loops until it sees this flag.
    done = true;
    writer.join();
    QCOMPARE(int(result.status), int(capturefile::Status::Invalid));
    QCOMPARE(result.message, in + " could not be read as pcap: its writer delivered nothing for 300 ms");
    QCOMPARE(describe(held), describe({packet(5, "held")}));
}

void TestCaptureFile::failedWriteNamesTheReason_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow(".zemta") << "full.zemta";
    QTest::newRow("pcap") << "full.pcap";
    QTest::newRow("pcapng") << "full.pcapng";
}

// A write the system refuses is reported with the system's reason and keeps the old file.
// The file size limit stands in for a full disk: the reason is "File too large" then.
void TestCaptureFile::failedWriteNamesTheReason()
{
    QFETCH(QString, name);
    const QString out = path(name);
    writeAll(out, "previous capture");
    Packets packets;
    // About 200000 bytes in all, four times the limit set below, so no format can finish its file.
    for (int i = 0; i < 200; ++i)
        packets.push_back(packet(quint64(i), QByteArray(1000, char(i))));

    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered; with the hard limit untouched the process may raise it
    // again.
    small.rlim_cur = 50000;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto result = capturefile::writeCapture(out, packets, capturefile::formatForName(out));
    // The limit holds for the whole process, so it is lifted before the result is checked; a
    // failed check would otherwise leave it in force for the tests that follow.
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &saved), 0);
    QCOMPARE(int(result.status), int(capturefile::Status::Invalid));
    QCOMPARE(result.message, out + " was not written: " + QString::fromLocal8Bit(strerror(EFBIG)));
    QCOMPARE(readAll(out), QByteArray("previous capture"));
}

// A file whose last packet is cut (a capture that was killed) opens with every complete packet
// and a warning; a stream cut the same way is damaged (the tools then exit 2).
void TestCaptureFile::cutFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("file");
    // The number of packets that are complete before the cut.
    QTest::addColumn<int>("kept");

    // The last packet has 5 bytes; the cuts below are counted back from the end of the file with
    // that number.
    const Packets three{packet(0, QByteArray::fromHex("2d0010")), packet(1000, "defgh"),
                        packet(2000, QByteArray::fromHex("c3aabbccdd"))};
    QVERIFY(capturefile::writePcap(path("three.pcap"), three).ok());
    QVERIFY(capturefile::writeCapture(path("three.pcapng"), three, capturefile::Format::Pcapng).ok());
    QVERIFY(capturefile::writeZemta(path("three.zemta"), three).ok());
    const QByteArray pcapFile = readAll(path("three.pcap"));
    const QByteArray pcapngFile = readAll(path("three.pcapng"));
    const QByteArray zemtaFile = readAll(path("three.zemta"));

    QTest::newRow("pcap cut inside the last packet's bytes") << "cut.pcap" << pcapFile.left(pcapFile.size() - 2) << 2;
    // Takes away the 5 data bytes and 10 of the record header's 16, which leaves 6 bytes of the
    // header.
    QTest::newRow("pcap cut inside the last record header")
        << "cut.pcap" << pcapFile.left(pcapFile.size() - 5 - 10) << 2;
    // 24 bytes of file header, 16 of the first record header and 1 of the packet's 3 bytes.
    QTest::newRow("pcap cut inside the first packet") << "cut.pcap" << pcapFile.left(24 + 17) << 0;
    QTest::newRow("pcapng cut inside the last block") << "cut.pcapng" << pcapngFile.left(pcapngFile.size() - 6) << 2;
    // With its 5 bytes padded to 8, an enhanced packet block without options takes 40 bytes.
    // Taking 36 away leaves 4, half of the type and length that begin the block.
    QTest::newRow("pcapng cut inside the last block header")
        << "cut.pcapng" << pcapngFile.left(pcapngFile.size() - 32 - 4) << 2;
    QTest::newRow(".zemta cut inside the last packet's bytes")
        << "cut.zemta" << zemtaFile.left(zemtaFile.size() - 1) << 2;
    // The last record has 16 + 5 = 21 bytes; 13 fewer leave the 8 of its timestamp.
    QTest::newRow(".zemta cut inside the last record") << "cut.zemta" << zemtaFile.left(zemtaFile.size() - 5 - 8) << 2;
}

void TestCaptureFile::cutFiles()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, file);
    QFETCH(int, kept);

    // Must stay the same as the packets written in cutFiles_data(), as the expected result is
    // taken from their beginning.
    const Packets three{packet(0, QByteArray::fromHex("2d0010")), packet(1000, "defgh"),
                        packet(2000, QByteArray::fromHex("c3aabbccdd"))};
    const Packets expected(three.begin(), three.begin() + kept);
    const QString in = path(name);
    writeAll(in, file);
    Packets back{packet(5, "held")};
    auto result = capturefile::readCapture(in, back);
    QVERIFY2(result.ok(), qPrintable(result.message));
    QVERIFY(!result.damaged);
    // With two packets kept, the text names packet 3 as the cut one.
    QCOMPARE(result.warning, QStringLiteral("the file ends inside packet %1: %2 packets read").arg(kept + 1).arg(kept));
    QCOMPARE(describe(back), describe(expected));

    // The same bytes through a pipe: a stream cut in the middle is damaged, the packets kept.
    int fds[2];
    QCOMPARE(pipe(fds), 0);
    std::thread writer([&] {
        for (int done = 0; done < file.size();) {
            const ssize_t w = ::write(fds[1], file.constData() + done, size_t(file.size() - done));
            if (w <= 0)
                break;
            done += int(w);
        }
        ::close(fds[1]);
    });
    // Emptied so that the packets of the file read above cannot pass for the result of the stream.
    back.clear();
    result = capturefile::readCapture(QStringLiteral("/dev/fd/%1").arg(fds[0]), back);
    writer.join();
    ::close(fds[0]);
    if (kept == 0) {  // nothing to keep: refused
        QCOMPARE(int(result.status), int(capturefile::Status::Invalid));
        // A file cut this early opens with no packets and a warning, while a stream with nothing
        // to keep is refused.
        QVERIFY2(result.message.endsWith(": the stream ends inside packet 1: 0 packets read"),
                 qPrintable(result.message));
        return;
    }
    QVERIFY2(result.ok(), qPrintable(result.message));
    QVERIFY(result.damaged);
    QCOMPARE(result.warning,
             QStringLiteral("the stream ends inside packet %1: %2 packets read").arg(kept + 1).arg(kept));
    QCOMPARE(describe(back), describe(expected));
}

// Interfaces of other link types beside the USB one are skipped; their packets are counted
// and named, and refused only when nothing else is there.
void TestCaptureFile::pcapngOtherLinkTypes_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("kept");
    // An empty warning means that the file must be read without one.
    QTest::addColumn<QString>("warning");  // or, with kept -1, the refusal after the path

    // The first argument is the interface's place in the file: USB packets belong to interface 0,
    // the others to interface 1.
    const QByteArray usb = packetBlock(0, 1000000, QByteArray::fromHex("2d0010"));
    const QByteArray eth = packetBlock(1, 1000001, QByteArray(60, 0));
    // An interface that no packet uses must not cause a warning.
    QTest::newRow("unused interface of link type 1")
        << sectionHeader() + interfaceBlock(288, 65535) + interfaceBlock(1, 65535) + usb << 1 << "";
    QTest::newRow("packets of link type 1 beside USB ones")
        << sectionHeader() + interfaceBlock(288, 65535) + interfaceBlock(1, 65535) + usb + eth + eth << 1
        << "2 packets of other link types than raw USB 2.0 packets (link type 288) were skipped, "
           "the first of link type 1 (EN10MB)";
    // Both interfaces have link type 1, because eth refers to interface 1 and so needs a second
    // one.
    QTest::newRow("only packets of link type 1")
        << sectionHeader() + interfaceBlock(1, 65535) + interfaceBlock(1, 65535) + eth << -1
        << " holds packets of link type 1 (EN10MB), not raw USB 2.0 packets (link type 288)";
    // There is no packet at all here; the interface's link type alone leads to the refusal.
    QTest::newRow("only an interface of link type 1")
        << sectionHeader() + interfaceBlock(1, 65535) << -1
        << " holds packets of link type 1 (EN10MB), not raw USB 2.0 packets (link type 288)";
}

void TestCaptureFile::pcapngOtherLinkTypes()
{
    QFETCH(QByteArray, file);
    QFETCH(int, kept);
    QFETCH(QString, warning);

    const QString in = path("mixed.pcapng");
    writeAll(in, file);
    Packets back{packet(5, "held")};
    const auto result = capturefile::readCapture(in, back);
    // A refusal must give the full message and leave the held packet in place.
    if (kept < 0) {
        QCOMPARE(result.message, in + warning);
        QCOMPARE(describe(back), describe({packet(5, "held")}));
        return;
    }
    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(result.warning, warning);
    QCOMPARE(int(back.size()), kept);
}

// A simple packet block's length field longer than its data: the padding is no packet data.
void TestCaptureFile::simplePacketLongerThanItsBlock()
{
    const QString in = path("simple.pcapng");
    // 3 bytes of data, padded to 4, but a length of 4.
    writeAll(in, sectionHeader() + interfaceBlock(288, 65535) +
                     block(3, le32(5) + QByteArray::fromHex("2d0010") + QByteArray(1, 0)));
    Packets back;
    auto result = capturefile::readCapture(in, back);
    QCOMPARE(int(result.status), int(capturefile::Status::Invalid));
    // The length field says 5, but the block has only 4 bytes after it, the padding included.
    QCOMPARE(result.message, in + " could not be read as pcapng: packet 1: its simple packet block "
                                  "holds 4 bytes, but the packet is 5 bytes long");
    // A snapshot length below the length cuts the packet where the block's data ends.
    writeAll(in, sectionHeader() + interfaceBlock(288, 3) +
                     block(3, le32(5) + QByteArray::fromHex("2d0010") + QByteArray(1, 0)));
    result = capturefile::readCapture(in, back);
    QVERIFY2(result.ok(), qPrintable(result.message));
    // The snapshot length of 3 is smaller than the stated 5, so three bytes are taken and the
    // padding byte stays out. A simple packet block carries no time, and the packet comes out at
    // 0.
    QCOMPARE(describe(back), describe({packet(0, QByteArray::fromHex("2d0010"))}));
}

// A stream that turns out damaged keeps every packet before the damage and says where.
void TestCaptureFile::damagedStreams_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("kept");
    QTest::addColumn<QString>("warning");

    QVERIFY(capturefile::writePcap(path("two.pcap"), {packet(0, "abc"), packet(1, "de")}).ok());
    const QByteArray two = readAll(path("two.pcap"));
    QByteArray bad = two;
    // A complete 16-byte record header without data: two zero time fields, then both lengths at
    // 0xFFFFFFFF = 4294967295. The two packets before it are intact and have to be kept.
    bad.append(QByteArray::fromHex("00000000 00000000 ffffffff ffffffff"));
    QTest::newRow("record claiming 4 GB")
        << bad << 2
        << "the stream could not be read as pcap: packet 3: its record claims 4294967295 bytes, "
           "more than a pcap record carries (262144) (2 packets read)";
    // Nothing was read before the damage, so this stream is refused instead of being reported as
    // damaged.
    QTest::newRow("not a capture at all") << QByteArray("hello, world\n") << -1 << "";
}

void TestCaptureFile::damagedStreams()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, kept);
    QFETCH(QString, warning);

    int fds[2];
    QCOMPARE(pipe(fds), 0);
    std::thread writer([&] {
        // These streams are far smaller than a pipe's buffer, so a single write takes them whole.
        [[maybe_unused]] const ssize_t w = ::write(fds[1], stream.constData(), size_t(stream.size()));
        ::close(fds[1]);
    });
    Packets back;
    const auto result = capturefile::readCapture(QStringLiteral("/dev/fd/%1").arg(fds[0]), back);
    writer.join();
    ::close(fds[0]);
    if (kept < 0) {
        QCOMPARE(int(result.status), int(capturefile::Status::Invalid));
        return;
    }
    QVERIFY2(result.ok(), qPrintable(result.message));
    // The status stays ok, so that the packets can be used; only this flag and the warning tell of
    // the damage.
    QVERIFY(result.damaged);
    QCOMPARE(result.warning, warning);
    QCOMPARE(int(back.size()), kept);
}

// readStream hands packets over as they arrive (before the writer has finished) and ends at
// cancel() while it waits.
void TestCaptureFile::liveStream()
{
    // Receives packets in two steps: room() lends a buffer for n bytes, then add() tells that a
    // packet is in it.
    struct Sink : capturefile::PacketSink {
        std::vector<uint8_t> scratch;
        Packets got;
        // Atomic because the test's thread polls it while the reader runs; got is left to the
        // reader's thread until the join.
        std::atomic<int> count{0};
        uint8_t* room(uint32_t n) override
        {
            scratch.resize(n);
            return scratch.data();
        }
        void add(uint32_t n, uint64_t time, int32_t) override
        {
            // Copies the bytes out, since the next room() reuses the same buffer.
            got.push_back(packet(time, QByteArray(reinterpret_cast<const char*>(scratch.data()), int(n))));
            ++count;
        }
    } sink;
    QVERIFY(capturefile::writePcap(path("two.pcap"), {packet(0, "abc"), packet(1, "de")}).ok());
    const QByteArray two = readAll(path("two.pcap"));
    int fds[2];
    QCOMPARE(pipe(fds), 0);
    capturefile::ReadControl control;
    capturefile::Result result;
    std::thread reader(
        [&] { result = capturefile::readStream(QStringLiteral("/dev/fd/%1").arg(fds[0]), sink, control); });
    // The write end stays open after this, so the reader cannot come to an end of the stream; both
    // packets must arrive while it is still waiting for more.
    QCOMPARE(::write(fds[1], two.constData(), size_t(two.size())), ssize_t(two.size()));
    QTRY_COMPARE_WITH_TIMEOUT(sink.count.load(), 2, 30000);
    // Called from the test's thread while the reader waits, and the only thing here that ends the
    // read.
    control.cancel();
    reader.join();
    ::close(fds[1]);
    ::close(fds[0]);
    QCOMPARE(int(result.status), int(capturefile::Status::Cancelled));
    // Cancelling keeps the packets that were already handed over.
    QCOMPARE(describe(sink.got), describe({packet(0, "abc"), packet(1, "de")}));
}

// Runs the tests with a QCoreApplication, so no display is needed. The methods defined below still
// belong to the run, since the class declares them.
QTEST_GUILESS_MAIN(TestCaptureFile)
void TestCaptureFile::readIntoAStore_data()
{
    // Apart from real paths, the words "pcapng", "cut" and "big" tell readIntoAStore() to make the
    // file itself.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("failure");  // start of the message after the path; empty: reads
    QTest::addColumn<QByteArray>("limitMb");

    QTest::newRow("pcap") << kCaptures + "/mouse.pcap"
                          << "" << QByteArray();
    QTest::newRow(".zemta") << kCaptures + "/split-enum.zemta"
                            << "" << QByteArray();
    QTest::newRow("pcapng") << "pcapng"
                            << "" << QByteArray();
    QTest::newRow("damaged") << "cut"
                             << " is not a complete capture file: its packet count is negative" << QByteArray();
    // 100 000 packets of 20 bytes: 1.6 MB of index entries (16 bytes each; the bytes stay in
    // the mapped file).
    QTest::newRow("beyond the memory limit")
        << "big"
        << " was not opened: its packets need more memory than the capture memory limit of 1 MB" << QByteArray("1");
}

// Read straight into a new store: a complete file gives what the vector reader gives (times
// from the start, the start apart) and saves back from the store to the same bytes; a file
// that fails leaves the store held before as it was, the same object.
void TestCaptureFile::readIntoAStore()
{
    QFETCH(QString, file);
    QFETCH(QString, failure);
    QFETCH(QByteArray, limitMb);

    // The made files are written here and file is turned into their path, so that the checks below
    // treat all rows alike.
    if (file == "pcapng") {
        file = path("times.pcapng");
        // Not in time order: the earliest packet gives the start.
        writeAll(file, pcapng({{3000000, QByteArray::fromHex("2d0010")},
                               {1000000, QByteArray::fromHex("d2")},
                               {5000000, QByteArray()}}));
    } else if (file == "big") {
        file = path("big.zemta");
        QByteArray big = be32(100000);
        for (int i = 0; i < 100000; ++i)
            big += record(i, 20, 20, QByteArray(20, 'x'));
        writeAll(file, big);
    } else if (file == "cut") {
        file = path("cut.zemta");
        // Read as a signed number this count is -16, so the file is refused although a complete
        // record follows.
        writeAll(file, be32(0xFFFFFFF0u) + record(1, 3, 3, "abc"));
    }
    // Set only for rows that name a limit; the destructor unsets it on each way out of the test.
    std::optional<ScopedEnv> limit;
    if (!limitMb.isEmpty())
        limit.emplace("BUSLENS_CAPTURE_LIMIT_MB", limitMb);

    std::shared_ptr<PacketStore> store = heldStore();
    // Remembers which object was held, because equal content alone would not show that a failed
    // read left the pointer alone.
    const PacketStore* before = store.get();
    capturefile::ReadControl control;
    const auto result = capturefile::readCapture(file, store, &control);
    if (!failure.isEmpty()) {
        QCOMPARE(int(result.status), int(capturefile::Status::Invalid));
        QVERIFY2(result.message.startsWith(file + failure), qPrintable(result.message));
        QCOMPARE(store.get(), before);
        QCOMPARE(describe(*store), describe({packet(5, "held")}));
        return;
    }
    QVERIFY2(result.ok(), qPrintable(result.message));
    // A successful read puts a new store in place and does not fill the old one.
    QVERIFY(store.get() != before);
    Packets expected;
    // The vector reader serves as the reference for the same file.
    const auto vectorRead = capturefile::readCapture(file, expected);
    QVERIFY(vectorRead.ok());
    QCOMPARE(result.startTime, vectorRead.startTime);
    QCOMPARE(describe(*store), describe(expected));
    QVERIFY(store->size() > 0);
    if (file.endsWith(".pcapng")) {
        // The packets stand at 3 s, 1 s and 5 s. The earliest gives the start, so they come out at
        // 2 s, 0 s and 4 s, still in the file's order.
        QCOMPARE(result.startTime, uint64_t(1000000000));
        QCOMPARE(describe(*store), describe({packet(2000000000, QByteArray::fromHex("2d0010")),
                                             packet(0, QByteArray::fromHex("d2")), packet(4000000000, QByteArray())}));
    }
    // The progress ends on the whole file.
    QCOMPARE(control.packetsRead(), store->size());
    QCOMPARE(control.bytesRead(), QFileInfo(file).size());
    QCOMPARE(control.bytesTotal(), QFileInfo(file).size());

    // Saved from the store in the file's own format, it reads back the same (a pcap's times go
    // back onto the wall clock); a .zemta is the same file byte for byte.
    const QString again = path("again." + QFileInfo(file).suffix());
    // The start goes along with the packets, which hold only the times counted from it.
    QVERIFY(capturefile::writeCapture(again, *store, capturefile::formatForName(again), result.startTime).ok());
    Packets back;
    const auto reread = capturefile::readCapture(again, back);
    QCOMPARE(reread.startTime, result.startTime);
    QCOMPARE(describe(back), describe(*store));
    if (file.endsWith(".zemta"))
        QCOMPARE(readAll(again), readAll(file));
}

void TestCaptureFile::cancelledRead_data()
{
    QTest::addColumn<bool>("fifo");
    QTest::newRow("a file, cancelled before it is read") << false;
    QTest::newRow("a FIFO whose writer sends nothing") << true;
}

// A cancelled read ends with its own status, also from inside the wait for a writer that holds
// a FIFO open and never writes (there is no stall limit to end that wait), and leaves the
// store as it was.
void TestCaptureFile::cancelledRead()
{
    QFETCH(bool, fifo);

    QString in = kCaptures + "/mouse.pcap";
    capturefile::ReadControl control;
    // Tells the writer that the read is over, so that it can let go of the FIFO.
    std::atomic<bool> readEnded{false};
    std::thread writer;
    if (fifo) {
        in = path("silent");
        QFile::remove(in);
        QCOMPARE(mkfifo(QFile::encodeName(in).constData(), 0600), 0);
        // Sends four bytes, cancels after 100 ms and still keeps the FIFO open. The read can
        // therefore end neither through new data nor through a closed stream, only through the
        // cancel.
        writer = std::thread([&] {
            const int fd = ::open(QFile::encodeName(in).constData(), O_WRONLY);
            const QByteArray head = QByteArray::fromHex("4d3cb2a1");
            if (fd >= 0 && ::write(fd, head.constData(), 4) == 4) {
                // Holds the FIFO open until the read has ended.
                QThread::msleep(100);
                control.cancel();
                while (!readEnded)
                    QThread::msleep(5);
            }
            ::close(fd);
        });
    } else {
        // Cancelled before the read begins: the control keeps the request, and the read has to
        // honour it instead of clearing it.
        control.cancel();
    }
    std::shared_ptr<PacketStore> store = heldStore();
    const PacketStore* before = store.get();
    const auto result = capturefile::readCapture(in, store, &control);
    // Set before the join, since the writer waits for it.
    readEnded = true;
    // Only the FIFO row started a thread; joining one that was never started would throw.
    if (writer.joinable())
        writer.join();
    QCOMPARE(int(result.status), int(capturefile::Status::Cancelled));
    QCOMPARE(result.message, in + " was not opened: its reading was cancelled");
    // Still the same object with the same packet, although the FIFO had already delivered a few
    // bytes.
    QCOMPARE(store.get(), before);
    QCOMPARE(describe(*store), describe({packet(5, "held")}));
}

#include "tst_capturefile.moc"
