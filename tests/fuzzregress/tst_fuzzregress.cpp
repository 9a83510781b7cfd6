// Replays the inputs that made a fuzz target fail; each must now pass its harness's checks.
#include "harness.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <functional>

using Harness = std::function<std::string(const uint8_t*, size_t)>;
Q_DECLARE_METATYPE(Harness)

class tst_FuzzRegress : public QObject
{
    Q_OBJECT

private slots:
    void findings_data();
    void findings();
    void seeds_data();
    void seeds();
};

void tst_FuzzRegress::findings_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<Harness>("harness");

    // A row per finding: the reproducer under tests/data/fuzz, named after the fault.
    QTest::newRow("pcap time value with seconds from 2^31 on")
        << QStringLiteral("zemta-pcap-seconds-past-2-31") << Harness(fuzzharness::runZemta);
    QTest::newRow("a newline in an unknown option made its error two lines")
        << QStringLiteral("commandline-newline-in-an-option") << Harness(fuzzharness::runCommandline);
    // Several files, '+' between them, are one run's inputs in order.
    QTest::newRow("a fresh decoder's batch named records of the previous decoder's lines")
        << QStringLiteral("decoder-previous-decoder-lines-1+decoder-previous-decoder-lines-2")
        << Harness(fuzzharness::runDecoder);
}

void tst_FuzzRegress::findings()
{
    QFETCH(QString, file);
    QFETCH(Harness, harness);

    for (const QString& name : file.split('+')) {
        QFile in(QStringLiteral(BUSLENS_TEST_DATA "/fuzz/") + name);
        QVERIFY2(in.open(QIODevice::ReadOnly), qPrintable(in.errorString()));
        const QByteArray input = in.readAll();

        // The decoder logs several lines per packet; none of them is what is tested here.
        fuzzharness::QuietMessages quiet;
        const std::string fault = harness(reinterpret_cast<const uint8_t*>(input.constData()), size_t(input.size()));
        QVERIFY2(fault.empty(), qPrintable(name + ": " + QString::fromStdString(fault)));
    }
}

// The seed corpora of the decoder harnesses that feed their own formats, each seed through its
// harness's checks: the whole suite (and its sanitizer run) covers them without a fuzzer.
void tst_FuzzRegress::seeds_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<Harness>("harness");
    QTest::newRow("hidreport") << QStringLiteral("hidreport") << Harness(fuzzharness::runHidreport);
    QTest::newRow("classdesc") << QStringLiteral("classdesc") << Harness(fuzzharness::runClassdesc);
    QTest::newRow("massstorage") << QStringLiteral("massstorage") << Harness(fuzzharness::runMassstorage);
    QTest::newRow("devices") << QStringLiteral("devices") << Harness(fuzzharness::runDevices);
    QTest::newRow("control") << QStringLiteral("control") << Harness(fuzzharness::runControl);
    QTest::newRow("commandline") << QStringLiteral("commandline") << Harness(fuzzharness::runCommandline);
    QTest::newRow("search") << QStringLiteral("search") << Harness(fuzzharness::runSearch);
}

void tst_FuzzRegress::seeds()
{
    QFETCH(QString, folder);
    QFETCH(Harness, harness);

    const QDir dir(QStringLiteral(BUSLENS_FUZZ_CORPUS "/") + folder);
    const QStringList names = dir.entryList(QDir::Files, QDir::Name);
    QVERIFY(!names.isEmpty());
    fuzzharness::QuietMessages quiet;
    for (const QString& name : names) {
        QFile in(dir.filePath(name));
        QVERIFY2(in.open(QIODevice::ReadOnly), qPrintable(in.errorString()));
        const QByteArray input = in.readAll();
        const std::string fault = harness(reinterpret_cast<const uint8_t*>(input.constData()), size_t(input.size()));
        QVERIFY2(fault.empty(), qPrintable(name + ": " + QString::fromStdString(fault)));
    }
}

QTEST_GUILESS_MAIN(tst_FuzzRegress)
#include "tst_fuzzregress.moc"
