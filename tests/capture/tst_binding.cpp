// The capture library binding against fixture libraries: every error text and log line, the
// configuration string of each speed code, Stop twice, and the packet callback.
#include <QtTest>

namespace {

struct ProbeRun {
    QStringList out;  // standard output, one entry per line
    QString err;      // the probe's log
};

ProbeRun runProbe(const QString& fixture, const QStringList& steps)
{
    QProcess p;
    p.setProgram(QStringLiteral(BINDING_DIR "/") + fixture + QStringLiteral("/binding_probe"));
    p.setArguments(steps);
    p.start();
    ProbeRun run;
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        run.err = QStringLiteral("probe failed: ") + p.errorString() + QString::fromLocal8Bit(p.readAllStandardError());
        return run;
    }
    run.out = QString::fromLocal8Bit(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    run.err = QString::fromLocal8Bit(p.readAllStandardError());
    return run;
}

}  // namespace

class BindingTest : public QObject
{
    Q_OBJECT

private slots:
    void loadFailure();
    void binding_data();
    void binding();
};

// No library in the program's lib folder: the loader's own reason follows "Load failed:".
void BindingTest::loadFailure()
{
    QLibrary absent(QStringLiteral(BINDING_DIR "/missing/lib/libvidadezova.so"));
    QVERIFY(!absent.load());
    const QString reason = absent.errorString();
    QVERIFY(reason.contains("libvidadezova.so"));

    const ProbeRun run = runProbe("missing", {"speed=3", "start", "stop"});
    QCOMPARE(run.out, QStringList{"start: Load failed:" + reason});
    QVERIFY2(run.err.contains("Load failed: " + reason + "\n"), qPrintable(run.err));
}

void BindingTest::binding_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("output");
    QTest::addColumn<QStringList>("logLines");

    QTest::newRow("no zt_version") << "no_version" << QStringList{"start"}
                                   << QStringList{"start: Resolve function failed"}
                                   << QStringList{"Resolve function failed"};
    QTest::newRow("no tapux_open") << "no_open" << QStringList{"start"}
                                   << QStringList{"start: Resolve function tapux_open failed"}
                                   << QStringList{"Function returned: fixture 1.0",
                                                  "Resolve function tapux_open failed"};
    QTest::newRow("no tapux_close") << "no_close" << QStringList{"start"}
                                    << QStringList{"start: Resolve function tapux_close failed"}
                                    << QStringList{"Resolve function tapux_close failed"};
    // A failed open keeps the library and its close function: Stop still closes, once.
    QTest::newRow("open fails") << "open_fails" << QStringList{"speed=2", "start", "stop", "stop", "report"}
                                << QStringList{"start: tapux_open failed", "report: opens=<speed,FS closes=1 ends=0"}
                                << QStringList{"tapux_open failed"};
    QTest::newRow("speed code 0 never opens")
        << "ok" << QStringList{"speed=0", "start", "stop", "report"}
        << QStringList{"start: tapux_open failed", "report: opens= closes=1 ends=0"}
        << QStringList{"tapux_open failed"};
    QTest::newRow("speed code 4 never opens")
        << "ok" << QStringList{"speed=4", "start", "report"}
        << QStringList{"start: tapux_open failed", "report: opens= closes=0 ends=0"}
        << QStringList{"tapux_open failed"};
    // The record's speed is read at byte offset 32; the fixture puts 40 + the string length
    // there. Its open reports the end of the capture at once, which runs the stop handler.
    const struct {
        const char* name;
        int code;
        const char* config;
    } speeds[] = {{"low speed", 1, "<speed,LS"}, {"full speed", 2, "<speed,FS"}, {"high speed", 3, "<speed,HS"}};
    for (const auto& s : speeds) {
        QTest::newRow(s.name) << "ok" << QStringList{QString("speed=%1").arg(s.code), "start", "stop", "stop", "report"}
                              << QStringList{"start: (null)", QString("report: opens=%1 closes=1 ends=1").arg(s.config)}
                              << QStringList{"Function returned: fixture 1.0", "speed: 49", "tapux_open ok",
                                             ">>>quit capture"};
    }
    QTest::newRow("packet reaches the store")
        << "ok" << QStringList{"speed=3", "start", "stored"}
        << QStringList{"start: (null)", "stored: 1 packet(s), first A5 01 10 at 0x123456789a"}
        << QStringList{"tapux_open ok"};
}

void BindingTest::binding()
{
    QFETCH(QString, fixture);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, output);
    QFETCH(QStringList, logLines);

    const ProbeRun run = runProbe(fixture, steps);
    QCOMPARE(run.out, output);
    const QStringList log = run.err.split('\n');
    for (const QString& line : logLines)
        QVERIFY2(log.contains(line), qPrintable(line + " missing from:\n" + run.err));
}

QTEST_GUILESS_MAIN(BindingTest)
#include "tst_binding.moc"
