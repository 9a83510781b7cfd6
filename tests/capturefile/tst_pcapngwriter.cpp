// The pcapng writer: its blocks read back by libpcap, byte for byte and time for time.
#include "capturefile.h"
#include "pcapngwriter.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <pcap/pcap.h>

namespace {

using Packets = std::vector<UsbPacket>;

// Sets the claimed length to the number of bytes held, so no packet built here counts as cut
// short.
UsbPacket packet(quint64 timestamp, const QByteArray& bytes)
{
    UsbPacket p;
    p.timestamp = timestamp;
    p.length = bytes.size();
    p.bytes.assign(bytes.begin(), bytes.end());
    return p;
}

// One line per packet with time, claimed length and bytes in hex, so comparing two lists checks
// all three fields and a mismatch shows up as readable text.
QStringList describe(const Packets& packets)
{
    QStringList lines;
    for (const UsbPacket& p : packets)
        lines << QStringLiteral("%1 %2 %3")
                     .arg(p.timestamp)
                     .arg(p.length)
                     .arg(QString::fromLatin1(
                         QByteArray(reinterpret_cast<const char*>(p.bytes.data()), int(p.bytes.size())).toHex(' ')));
    return lines;
}

}  // namespace

class TestPcapngWriter : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void realCaptureRoundTrip();
    void unwritablePathKeepsNothing();

private:
    // Shared by all the tests and deleted with the test object; each case writes under a name of
    // its own.
    QTemporaryDir dir;
};

// The second row calls writePcapng directly and ends in .bin, so its file has to be read back
// without help from the extension.
void TestPcapngWriter::roundTrip_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("throughWriteCapture");
    QTest::newRow("pcapng by name") << "a.pcapng" << true;
    QTest::newRow("pcapng under another name") << "a.bin" << false;
}

// Lengths 0 to 4 cover every padding; the times cover nanoseconds and seconds past 2^32 ns.
void TestPcapngWriter::roundTrip()
{
    QFETCH(QString, name);
    QFETCH(bool, throughWriteCapture);
    // The first time is 0 because readCapture gives times counted from the first packet; a later
    // start would come back shifted and fail the comparison. Lengths 0, 1, 2, 3, 5 and 512 need 0,
    // 3, 2, 1, 3 and 0 bytes of padding to reach a multiple of four.
    const Packets packets{packet(0, QByteArray()),
                          packet(1, QByteArray::fromHex("d2")),
                          packet(999999999, QByteArray::fromHex("2d00")),
                          packet(1000000001, QByteArray::fromHex("2d0010")),
                          packet(5000000000ull + 7, QByteArray::fromHex("c380060001")),
                          packet(1648585920917470000ull, QByteArray(512, '\x5a'))};
    const QString file = dir.filePath(name);
    const capturefile::Result written = throughWriteCapture
                                            ? capturefile::writeCapture(file, packets, capturefile::Format::Pcapng)
                                            : capturefile::writePcapng(file, packets);
    QVERIFY2(written.ok(), qPrintable(written.message));

    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The type of a section header block, which reads the same in either byte order.
    QCOMPARE(f.read(4).toHex(), QByteArray("0a0d0d0a"));
    f.close();

    char err[PCAP_ERRBUF_SIZE];
    // libpcap opens the file independently of the project's own reader; err holds a reason only
    // when the result is null.
    pcap_t* pcap =
        pcap_open_offline_with_tstamp_precision(QFile::encodeName(file).constData(), PCAP_TSTAMP_PRECISION_NANO, err);
    QVERIFY2(pcap, err);
    QCOMPARE(pcap_datalink(pcap), capturefile::kLinkTypeUsb20);
    pcap_close(pcap);

    Packets back;
    const capturefile::Result read = capturefile::readCapture(file, back);
    QVERIFY2(read.ok(), qPrintable(read.message));
    QCOMPARE(describe(back), describe(packets));
}

void TestPcapngWriter::realCaptureRoundTrip()
{
    // These times already count from the capture's first packet, so writing them without a start
    // time still gives equal lists.
    Packets packets;
    QVERIFY(capturefile::readCapture(BUSLENS_TEST_DATA "/captures/mouse.pcap", packets).ok());
    const QString file = dir.filePath("mouse.pcapng");
    QVERIFY(capturefile::writePcapng(file, packets).ok());
    Packets back;
    QVERIFY(capturefile::readCapture(file, back).ok());
    QCOMPARE(describe(back), describe(packets));
}

void TestPcapngWriter::unwritablePathKeepsNothing()
{
    const QString file = dir.filePath("no/such/dir/x.pcapng");
    const capturefile::Result r = capturefile::writePcapng(file, {packet(1, "x")});
    QCOMPARE(int(r.status), int(capturefile::Status::OpenFailed));
    QVERIFY2(r.message.startsWith(file + ": "), qPrintable(r.message));
    QVERIFY(!QFile::exists(file));

    // One byte over the largest record allowed. The refused write aims at a file that already
    // holds a packet, and that file must still read back afterwards.
    const Packets tooLong{packet(1, QByteArray(capturefile::kPcapMaxRecord + 1, 'x'))};
    const QString kept = dir.filePath("kept.pcapng");
    QVERIFY(capturefile::writePcapng(kept, {packet(1, "x")}).ok());
    const capturefile::Result refused = capturefile::writePcapng(kept, tooLong);
    QCOMPARE(int(refused.status), int(capturefile::Status::Invalid));
    Packets back;
    QVERIFY(capturefile::readCapture(kept, back).ok());
    QCOMPARE(int(back.size()), 1);
}

QTEST_GUILESS_MAIN(TestPcapngWriter)
#include "tst_pcapngwriter.moc"
