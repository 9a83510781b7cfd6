// Replays the inputs that made a fuzz target fail; each must now pass its harness's checks.
#include "harness.h"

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
};

void tst_FuzzRegress::findings_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<Harness>("harness");

    // A row per finding: the reproducer under tests/data/fuzz, named after the fault.
    QTest::newRow("pcap time value with seconds from 2^31 on")
        << QStringLiteral("zemta-pcap-seconds-past-2-31") << Harness(fuzzharness::runZemta);
}

void tst_FuzzRegress::findings()
{
    QFETCH(QString, file);
    QFETCH(Harness, harness);

    QFile in(QStringLiteral(BUSLENS_TEST_DATA "/fuzz/") + file);
    QVERIFY2(in.open(QIODevice::ReadOnly), qPrintable(in.errorString()));
    const QByteArray input = in.readAll();

    // The decoder logs several lines per packet; none of them is what is tested here.
    fuzzharness::QuietMessages quiet;
    const std::string fault =
        harness(reinterpret_cast<const uint8_t*>(input.constData()), size_t(input.size()));
    QVERIFY2(fault.empty(), fault.c_str());
}

QTEST_GUILESS_MAIN(tst_FuzzRegress)
#include "tst_fuzzregress.moc"
