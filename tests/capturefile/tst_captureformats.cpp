// The format table: every format it lists is written, recognised and read back through it, and
// the dialogs' filters and names lead back to the format they came from.
#include "captureformats.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

Q_DECLARE_METATYPE(capturefile::Format)

class TestCaptureFormats : public QObject
{
    Q_OBJECT

private slots:
    void everyFormatRoundTrips_data();
    void everyFormatRoundTrips();

private:
    QTemporaryDir dir;
};

void TestCaptureFormats::everyFormatRoundTrips_data()
{
    QTest::addColumn<capturefile::Format>("format");
    for (const capturefile::FileFormat& f : capturefile::fileFormats())
        QTest::newRow(qPrintable(f.name)) << f.id;
}

// Written under a name of no format, a file is read back as its own format where the format is
// told by its first bytes; under its own name, always. Its name, its Save filter and its Open
// filter all lead back to it.
void TestCaptureFormats::everyFormatRoundTrips()
{
    QFETCH(capturefile::Format, format);
    const capturefile::FileFormat& f = capturefile::fileFormat(format);
    QCOMPARE(f.id, format);
    std::vector<UsbPacket> packets(3);
    for (size_t i = 0; i < packets.size(); ++i) {
        packets[i].timestamp = 1000 * i + 7;
        packets[i].bytes.assign(i + 1, uint8_t(0xA5 + i));
        packets[i].length = int32_t(i + 1);
    }
    const QString named = dir.filePath(QStringLiteral("own.") + f.extensions.front());
    const QString unnamed = dir.filePath(QStringLiteral("other-") + f.name + QStringLiteral(".bin"));
    for (const QString& path : {named, unnamed}) {
        QVERIFY(f.write(path, capturefile::PacketSource(packets), 0).ok());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray start = file.read(4);
        const capturefile::FileFormat& told = capturefile::formatToRead(start.constData(), start.size(), path);
        if (path == named || f.recognises)
            QCOMPARE(told.id, format);
        std::vector<UsbPacket> back;
        const capturefile::Result r = capturefile::readCapture(path, back);
        if (told.id != format)
            continue;
        QVERIFY2(r.ok(), qPrintable(r.message));
        QCOMPARE(back.size(), packets.size());
        for (size_t i = 0; i < packets.size(); ++i) {
            QCOMPARE(back[i].bytes, packets[i].bytes);
            QCOMPARE(back[i].timestamp - back[0].timestamp, packets[i].timestamp - packets[0].timestamp);
        }
    }
    QCOMPARE(capturefile::formatOfName(named.toUpper()), &f);
    QCOMPARE(capturefile::formatOfFilter(capturefile::saveFilter(f))->id, format);
    QCOMPARE(capturefile::withExtension(dir.filePath(QStringLiteral("plain")), capturefile::saveFilter(f)),
             dir.filePath(QStringLiteral("plain.")) + f.extensions.front());
    QVERIFY(capturefile::saveFilters().contains(capturefile::saveFilter(f)));
    QVERIFY(capturefile::openFilters().front().contains(QStringLiteral("*.") + f.extensions.front()));
    QVERIFY(capturefile::extensionList().contains(QLatin1Char('.') + f.extensions.front()));
}

QTEST_GUILESS_MAIN(TestCaptureFormats)
#include "tst_captureformats.moc"
