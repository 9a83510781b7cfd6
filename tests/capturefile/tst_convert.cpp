// Tests of buslens-convert: both directions through the real program, and its refusals.
#include "capturefile.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kProgram = QStringLiteral(BUSLENS_BIN_DIR "/buslens-convert");
const QString kCaptures = QStringLiteral(BUSLENS_TEST_DATA "/captures");

// exitCode stays -1 unless the program ran to a normal exit, so a run that never started, hung or
// crashed matches neither the 0 nor the 2 the tests expect.
struct Run {
    int exitCode = -1;
    QByteArray out, err;
};

Run convert(const QStringList& args)
{
    QProcess p;
    p.start(kProgram, args);
    Run r;
    // The wait also returns false when the program could not be started. After 60 seconds the run
    // is given up, and destroying p kills the process if it is still running.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit)
        return r;
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    // A file that can't be opened reads as empty, so check the exit code of the run that wrote it
    // before comparing contents.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Each packet's wall-clock time, one line each.
QStringList wallClockTimes(const QString& path)
{
    std::vector<UsbPacket> packets;
    const capturefile::Result r = capturefile::readCapture(path, packets);
    // The error text becomes the only entry, so a failed read shows its reason in the list
    // comparison.
    if (!r.ok())
        return {r.message};
    QStringList times;
    // Only the sum is compared, since two files may split the same moment differently: start 1000
    // with packet time 7 gives "1007", as does start 1007 with packet time 0.
    for (const UsbPacket& p : packets)
        times << QString::number(qulonglong(p.timestamp + r.startTime));
    return times;
}

}  // namespace

class TestConvert : public QObject
{
    Q_OBJECT

private slots:
    void zemtaThroughPcapAndBack()
    {
        QTemporaryDir dir;
        const QString pcap = dir.filePath("split.pcap"), zemta = dir.filePath("split.zemta");
        const QString original = kCaptures + "/split-enum.zemta";
        Run r = convert({original, pcap});
        QCOMPARE(r.exitCode, 0);
        QVERIFY(r.err.isEmpty());
        r = convert({pcap, zemta});
        QCOMPARE(r.exitCode, 0);
        // The round trip has to give back the same bytes, not just equal packets.
        QVERIFY(readAll(zemta) == readAll(original));
    }

    // pcap -> buslens-convert -> pcap: every packet's wall-clock time comes back to the
    // nanosecond (the packets' times from the first packet plus the capture's start).
    void pcapThroughTheStoreKeepsItsTimes_data()
    {
        QTest::addColumn<QString>("capture");
        for (const QString& name : QDir(kCaptures).entryList({"*.pcap"}, QDir::Files, QDir::Name))
            QTest::newRow(qPrintable(name)) << kCaptures + '/' + name;
    }
    void pcapThroughTheStoreKeepsItsTimes()
    {
        QFETCH(QString, capture);
        QTemporaryDir dir;
        const QString out = dir.filePath("again.pcap");
        const Run r = convert({capture, out});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(wallClockTimes(out), wallClockTimes(capture));
    }

    void refusals_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");

        // A readable IN, so that these rows are refused for their other arguments.
        const QString good = kCaptures + "/double-setup.pcap";
        QTest::newRow("no arguments") << QStringList{} << "expected IN and OUT, got 0 arguments";
        QTest::newRow("three arguments") << QStringList{good, "a.zemta", "b.zemta"}
                                         << "expected IN and OUT, got 3 arguments";
        QTest::newRow("unknown OUT extension")
            << QStringList{good, "out.txt"} << "out.txt: OUT must end in .zemta, .pcap or .pcapng";
        QTest::newRow("missing IN") << QStringList{"/nonexistent/in.zemta", "out.pcap"}
                                    << "/nonexistent/in.zemta: No such file or directory";
        // The expected text stops at the colon because the check is a substring match; the reason
        // that follows is left open.
        QTest::newRow("bad IN") << QStringList{kCaptures + "/LICENSE", "out.pcap"}
                                << kCaptures + "/LICENSE is not a complete capture file: ";
    }

    void refusals()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);

        QTemporaryDir dir;
        // "out.txt" becomes the scratch folder's path plus "/out.txt", which still contains the
        // expected message. Absolute inputs stay as they are.
        for (QString& a : args)  // outputs are named relative, into the scratch folder
            if (!a.startsWith('/'))
                a = dir.filePath(a);
        const Run r = convert(args);
        QCOMPARE(r.exitCode, 2);
        const QString err = QString::fromLocal8Bit(r.err);
        // One newline means the refusal is a single line.
        QCOMPARE(err.count('\n'), 1);
        QVERIFY2(err.contains(message), qPrintable(err));
        // A refused run must leave no output behind, not even a partial file.
        QVERIFY(QDir(dir.path()).isEmpty());
    }

    void help()
    {
        const Run r = convert({"--help"});
        QCOMPARE(r.exitCode, 0);
        QVERIFY(r.out.startsWith("Usage: buslens-convert IN OUT"));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestConvert)
#include "tst_convert.moc"
