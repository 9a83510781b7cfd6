// The capture memory limit as BUSLENS_CAPTURE_LIMIT_MB sets it: a bad value is reported in one
// line naming the limit used instead, and a small limit counts the memory really used, so a
// small capture opens under a limit of a few megabytes.
#include "capturefile.h"
#include "capturelimit.h"
#include "packetstore.h"

#include <QProcess>
#include <QtTest>

class TestCaptureLimit : public QObject
{
    Q_OBJECT

private slots:
    void badSetting_data();
    void badSetting();
    void smallLimits_data();
    void smallLimits();
};

void TestCaptureLimit::badSetting_data()
{
    QTest::addColumn<QByteArray>("value");
    for (const char* v : {"0", "-1", "abc", "5MB", "0x10", " 5", "", "99999999999999999999"})
        QTest::newRow(v) << QByteArray(v);
}

// The tools and the window say it on standard error, once, and go on with half the memory.
void TestCaptureLimit::badSetting()
{
    QFETCH(QByteArray, value);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BUSLENS_CAPTURE_LIMIT_MB"), QString::fromLatin1(value));
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(BUSLENS_BIN_DIR "/buslens-dump"),
            {"--stats", QStringLiteral(BUSLENS_TEST_DATA "/captures/mouse.pcap")});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    const QString expected =
        QStringLiteral("buslens-dump: BUSLENS_CAPTURE_LIMIT_MB=\"%1\" is not a whole number of megabytes "
                       "from 1 to 17592186044415; the capture memory limit is the default, half the "
                       "physical memory: %2 MB\n")
            .arg(QString::fromLatin1(value))
            .arg(capturelimit::physicalMemory() / 2 / (1024 * 1024));
    QCOMPARE(QString::fromLocal8Bit(p.readAllStandardError()), expected);
    QVERIFY(p.readAllStandardOutput().startsWith("packets: 2182\n"));

    qputenv("BUSLENS_CAPTURE_LIMIT_MB", value);
    const capturelimit::EnvironmentSetting s = capturelimit::environmentSetting();
    qunsetenv("BUSLENS_CAPTURE_LIMIT_MB");
    QVERIFY(s.present);
    QCOMPARE(s.bytes, uint64_t(0));
}

void TestCaptureLimit::smallLimits_data()
{
    QTest::addColumn<QByteArray>("megabytes");
    for (const char* mb : {"1", "2", "3", "4", "5", "6"})
        QTest::newRow(mb) << QByteArray(mb);
}

// A 40 KB capture (2 182 packets) under 1 to 6 MB: it was refused at packet 1, since the store
// counted its first chunks whole (6.5 MB) though only a few of their pages were written.
void TestCaptureLimit::smallLimits()
{
    QFETCH(QByteArray, megabytes);
    qputenv("BUSLENS_CAPTURE_LIMIT_MB", megabytes);
    QCOMPARE(capturelimit::limit(), megabytes.toULongLong() << 20);
    std::shared_ptr<PacketStore> store;
    const capturefile::Result r =
        capturefile::readCapture(QStringLiteral(BUSLENS_TEST_DATA "/captures/mouse.pcap"), store);
    qunsetenv("BUSLENS_CAPTURE_LIMIT_MB");
    QVERIFY2(r.ok(), qPrintable(r.message));
    QCOMPARE(store->size(), 2182u);
    // What the store counts: the written pages of its tables, entries and bytes.
    QVERIFY(store->bytesHeld() < 2182 * (16 + 64) + 5 * 4096);
    QVERIFY(store->bytesHeld() >= 2182 * 16);
}

QTEST_GUILESS_MAIN(TestCaptureLimit)
#include "tst_capturelimit.moc"
