// Tests of the capture files: .zemta layout and bad files, pcap/pcapng, the real captures.
#include "capturefile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <pcap/pcap.h>

using Packets = std::vector<UsbPacket>;
Q_DECLARE_METATYPE(Packets)

namespace {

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
    QStringList lines;
    for (const UsbPacket& p : packets)
        lines << QStringLiteral("%1 %2 %3")
                     .arg(p.timestamp)
                     .arg(p.length)
                     .arg(QString::fromLatin1(
                         QByteArray(reinterpret_cast<const char*>(p.bytes.data()),
                                    int(p.bytes.size()))
                             .toHex(' ')));
    return lines;
}

// An integer in big- or little-endian byte order.
template <typename T> QByteArray endian(T v, bool big)
{
    QByteArray b(sizeof(T), 0);
    if (big)
        qToBigEndian(v, b.data());
    else
        qToLittleEndian(v, b.data());
    return b;
}
QByteArray be32(quint32 v) { return endian(v, true); }
QByteArray be64(quint64 v) { return endian(v, true); }
QByteArray le32(quint32 v) { return endian(v, false); }
QByteArray le16(quint16 v) { return endian(v, false); }

// A .zemta record: timestamp, length, byte count and bytes.
QByteArray record(quint64 timestamp, qint32 length, quint32 count, const QByteArray& bytes)
{
    return be64(timestamp) + be32(quint32(length)) + be32(count) + bytes;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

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
    pcap_t* dead = pcap_open_dead_with_tstamp_precision(linkType, 65535, u_int(precision));
    QVERIFY(dead);
    pcap_dumper_t* dumper = pcap_dump_open(dead, QFile::encodeName(path).constData());
    QVERIFY(dumper);
    for (const auto& r : records) {
        pcap_pkthdr h{};
        h.ts = r.first;
        h.caplen = h.len = bpf_u_int32(r.second.size());
        pcap_dump(reinterpret_cast<u_char*>(dumper), &h,
                  reinterpret_cast<const u_char*>(r.second.constData()));
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
}

// Smallest pcapng of link type 288: section header, one interface (microsecond timestamps,
// the pcapng default) and one enhanced packet block per packet.
QByteArray pcapng(const QVector<QPair<quint64, QByteArray>>& packetsUs)
{
    QByteArray f;
    f += le32(0x0A0D0D0A) + le32(28) + le32(0x1A2B3C4D) + le16(1) + le16(0)
         + QByteArray(8, char(0xFF)) + le32(28);
    f += le32(1) + le32(20) + le16(288) + le16(0) + le32(65535) + le32(20);
    for (const auto& p : packetsUs) {
        QByteArray data = p.second;
        while (data.size() % 4)
            data += char(0);
        const quint32 total = 32 + quint32(data.size());
        f += le32(6) + le32(total) + le32(0) + le32(quint32(p.first >> 32))
             + le32(quint32(p.first)) + le32(quint32(p.second.size()))
             + le32(quint32(p.second.size())) + data + le32(total);
    }
    return f;
}

const QString kCaptures = QStringLiteral(BUSLENS_TEST_DATA "/captures");

}  // namespace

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

private:
    QString path(const QString& name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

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
    QTest::newRow("packet without bytes: null byte array")
        << Packets{packet(7, QByteArray())}
        << be32(1) + record(7, 0, 0xFFFFFFFFu, QByteArray());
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
    QCOMPARE(readAll(out).toHex(), file.toHex());

    Packets back;
    const auto result = capturefile::readZemta(out, back);
    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(describe(back), describe(packets));
}

void TestCaptureFile::zemtaRoundTrip()
{
    Packets packets;
    for (int i = 0; i < 50; ++i)
        packets.push_back(packet(1000000ull * quint64(i) + quint64(i % 7),
                                 QByteArray(i % 5 == 0 ? 0 : 3 + i, char(0xC3 ^ i))));
    packets.push_back(packet(42, QByteArray(5000, char(0x4B))));  // longer than the decoder takes
    // length is kept as stored, even when it disagrees with the byte count
    UsbPacket odd = packet(43, QByteArray::fromHex("a5"));
    odd.length = 9;
    packets.push_back(odd);

    const QString out = path("roundtrip.zemta");
    QVERIFY(capturefile::writeZemta(out, packets).ok());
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
    QTest::newRow("count beyond what the file can hold")
        << be32(0x7FFFFFFF) + QByteArray(16, 0)
        << "it announces 2147483647 packets, but its 20 bytes can hold at most 1";
    QTest::newRow("ends inside the second of two packets")
        << be32(2) + record(1, 16, 16, QByteArray(16, 'x')) + QByteArray(10, 0)
        << "it ends inside packet 2 of 2";
    QTest::newRow("byte count one past the end")
        << be32(1) + record(1, 4, 4, QByteArray::fromHex("2d0010"))
        << "packet 1 of 1 claims 4 bytes, but only 3 remain";
    QTest::newRow("byte count far past the end")
        << be32(2) + record(1, 1, 1, "a") + record(2, 0, 0x7FFFFFF0u, QByteArray())
        << "packet 2 of 2 claims 2147483632 bytes, but only 0 remain";
}

void TestCaptureFile::badZemta()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, problem);

    const QString in = path("bad.zemta");
    writeAll(in, file);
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
    for (const QString& name : {missing, path("missing.pcap")}) {
        const auto result = capturefile::readCapture(name, held);
        QCOMPARE(int(result.status), int(capturefile::Status::OpenFailed));
        QVERIFY2(result.message.startsWith(name + ": "), qPrintable(result.message));
    }
    QCOMPARE(describe(held), describe({packet(5, "held")}));

    const QString noDir = path("no/such/dir/out.zemta");
    for (auto format : {capturefile::Format::Zemta, capturefile::Format::Pcap, capturefile::Format::Pcapng})
        QCOMPARE(int(capturefile::writeCapture(noDir, held, format).status),
                 int(capturefile::Status::OpenFailed));
}

void TestCaptureFile::failedSaveKeepsOldFile()
{
    const QString out = path("keep.pcap");
    writeAll(out, "previous capture");
    const Packets tooLong{packet(1, "ok"), packet(2, QByteArray(capturefile::kPcapMaxRecord + 1, 'x'))};
    const auto result = capturefile::writePcap(out, tooLong);
    QCOMPARE(int(result.status), int(capturefile::Status::Invalid));
    QVERIFY2(result.message.contains("packet 2 holds 262145 bytes"), qPrintable(result.message));
    QCOMPARE(readAll(out), QByteArray("previous capture"));

    const Packets lateTime{packet(quint64(0x100000000ull) * 1000000000ull, "x")};
    QCOMPARE(int(capturefile::writePcap(out, lateTime).status), int(capturefile::Status::Invalid));
    QCOMPARE(readAll(out), QByteArray("previous capture"));
}

void TestCaptureFile::pcapRoundTrip()
{
    const Packets packets{packet(0, QByteArray::fromHex("a5de1e")),
                          packet(1, QByteArray()),
                          packet(999999999, QByteArray::fromHex("2d0010")),
                          packet(1000000000, QByteArray::fromHex("c3") + QByteArray(1026, 'z')),
                          packet(1234567890123456789ull, QByteArray::fromHex("d2")),
                          packet(1234567890123456789ull, QByteArray::fromHex("5a"))};
    const QString out = path("roundtrip.pcap");
    QVERIFY(capturefile::writePcap(out, packets).ok());

    const QByteArray head = readAll(out).left(24);
    QCOMPARE(head.left(4).toHex(), QByteArray("4d3cb2a1"));  // nanosecond pcap, little-endian
    QCOMPARE(qFromLittleEndian<quint32>(head.constData() + 20), quint32(288));

    Packets back{packet(5, "held")};
    const auto result = capturefile::readCapture(out, back);
    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(describe(back), describe(packets));
}

void TestCaptureFile::pcapPrecisions_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<Packets>("expected");

    const Packets expected{packet(3000000000ull + 5000, QByteArray::fromHex("a5de1e")),
                           packet(3000000000ull + 999999000, QByteArray::fromHex("d2"))};
    QTest::newRow("pcap, microseconds") << "pcap" << expected;
    QTest::newRow("pcapng, microseconds") << "pcapng" << expected;
}

void TestCaptureFile::pcapPrecisions()
{
    QFETCH(QString, kind);
    QFETCH(Packets, expected);

    const QString in = path("precision." + kind);
    if (kind == "pcap") {
        writeLibpcapFile(in, 288, PCAP_TSTAMP_PRECISION_MICRO,
                         {{timeval{3, 5}, QByteArray::fromHex("a5de1e")},
                          {timeval{3, 999999}, QByteArray::fromHex("d2")}});
    } else {
        writeAll(in, pcapng({{3000005, QByteArray::fromHex("a5de1e")},
                             {3999999, QByteArray::fromHex("d2")}}));
    }
    Packets back;
    const auto result = capturefile::readCapture(in, back);
    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(describe(back), describe(expected));
}

void TestCaptureFile::badPcap_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected");  // message after "<path> "

    QTest::newRow("wrong link type")
        << "ethernet"
        << "holds packets of link type 1 (EN10MB), not raw USB 2.0 packets (link type 288)";
    QTest::newRow("truncated record") << "truncated" << "could not be read as pcap: packet 2: truncated";
    QTest::newRow("cut inside the file header") << "cut-header" << "could not be read as pcap: ";
    QTest::newRow("not a pcap at all") << "text" << "could not be read as pcap: ";
}

void TestCaptureFile::badPcap()
{
    QFETCH(QString, kind);
    QFETCH(QString, expected);

    const QString in = path(kind + ".pcap");
    if (kind == "ethernet") {
        writeLibpcapFile(in, 1, PCAP_TSTAMP_PRECISION_MICRO, {{timeval{1, 0}, QByteArray(60, 0)}});
    } else if (kind == "text") {
        writeAll(in, "this is a note about a capture, not a capture\n");
    } else {
        QVERIFY(capturefile::writePcap(in, {packet(1, "abc"), packet(2, "defgh")}).ok());
        const QByteArray whole = readAll(in);
        writeAll(in, kind == "truncated" ? whole.left(whole.size() - 2) : whole.left(10));
    }

    Packets held{packet(5, "held")};
    const auto result = capturefile::readCapture(in, held);
    QCOMPARE(int(result.status), int(capturefile::Status::Invalid));
    const QString message = in + ' ' + expected;
    QVERIFY2(result.message.startsWith(message), qPrintable(result.message));
    QVERIFY2(result.message.size() > message.size() || kind == "ethernet",
             "libpcap's own reason is missing");
    QCOMPARE(describe(held), describe({packet(5, "held")}));
}

void TestCaptureFile::formatByContentAndName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("writePcap");

    QTest::newRow("pcap under another name") << "capture.bin" << true;
    QTest::newRow("pcap named .zemta") << "capture.zemta" << true;
    QTest::newRow(".zemta under another name") << "capture.dat" << false;
}

void TestCaptureFile::formatByContentAndName()
{
    QFETCH(QString, name);
    QFETCH(bool, writePcap);

    QCOMPARE(capturefile::formatForName("a/b.PCAP"), capturefile::Format::Pcap);
    QCOMPARE(capturefile::formatForName("a/b.pcapng"), capturefile::Format::Pcapng);
    QCOMPARE(capturefile::formatForName("a.pcap/b"), capturefile::Format::Zemta);

    const Packets packets{packet(10, "abc"), packet(20, QByteArray())};
    const QString file = path(name);
    QVERIFY(capturefile::writeCapture(file, packets, writePcap ? capturefile::Format::Pcap
                                                               : capturefile::Format::Zemta)
                .ok());
    Packets back;
    const auto result = capturefile::readCapture(file, back);
    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(describe(back), describe(packets));
}

void TestCaptureFile::realCaptures_data()
{
    QTest::addColumn<QString>("base");
    const QStringList names = QDir(kCaptures).entryList({"*.pcap"}, QDir::Files, QDir::Name);
    QVERIFY(!names.isEmpty());
    for (const QString& name : names)
        QTest::newRow(qPrintable(name)) << kCaptures + '/' + name.chopped(5);
}

// Every real capture opens in both formats with the same packets, and a .zemta taken
// through pcap and back is byte for byte the file it was.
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
    QVERIFY(capturefile::writePcap(viaPcap, fromZemta).ok());
    Packets reread;
    QVERIFY(capturefile::readPcap(viaPcap, reread).ok());
    QVERIFY(capturefile::writeZemta(back, reread).ok());
    QVERIFY(readAll(back) == readAll(base + ".zemta"));
}

QTEST_GUILESS_MAIN(TestCaptureFile)
#include "tst_capturefile.moc"
