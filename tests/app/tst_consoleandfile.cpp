// The viewer started as a user starts it: `buslens FILE` opens the file (a bad one is reported
// as Open reports it), and the console stays quiet unless --verbose asks for the trace lines.
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

class TestConsoleAndFile : public QObject
{
    Q_OBJECT

private slots:
    void run_data();
    void run();
};

void TestConsoleAndFile::run_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("present");  // lines the console must show
    QTest::addColumn<QStringList>("absent");   // texts it must not show

    const QString mouse = QStringLiteral(BUSLENS_TEST_DATA "/captures/mouse.zemta");
    const QString missing = QStringLiteral(BUSLENS_TEST_DATA "/captures/no-such-file.zemta");
    QTest::newRow("a good file, quiet") << QStringList{mouse} << QStringList()
                                        << QStringList{"interface start", ">>>>run!!!", "data_proc_pause ok!!!"};
    QTest::newRow("a good file, --verbose")
        << QStringList{"--verbose", mouse} << QStringList{"interface start", "data_proc_pause ok!!!"} << QStringList();
    QTest::newRow("a missing file: Open's warning")
        << QStringList{missing} << QStringList{"can not open file to read: " + missing}
        << QStringList{"interface start"};
}

void TestConsoleAndFile::run()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);

    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", home.path());  // its settings (Recent Files) go there
    env.insert("XDG_CONFIG_HOME", home.path());
    env.remove("QT_LOGGING_RULES");
    env.remove("QT_MESSAGE_PATTERN");
    QProcess viewer;
    viewer.setProcessEnvironment(env);
    viewer.start(BUSLENS_BIN_DIR "/buslens", arguments);
    QVERIFY(viewer.waitForStarted());
    // The window runs until it is closed: read what it writes until every expected line came
    // (at most 6 s), or, when none is expected, for the time it takes to open and decode the file.
    QString err;
    auto complete = [&] {
        for (const QString& line : present)
            if (!err.contains(line))
                return false;
        return true;
    };
    QElapsedTimer clock;
    clock.start();
    const qint64 limit = present.isEmpty() ? 1500 : 6000;
    while (clock.elapsed() < limit && (present.isEmpty() || !complete())) {
        viewer.waitForReadyRead(100);
        err += QString::fromLocal8Bit(viewer.readAllStandardError());
    }
    // Still running: the window is up, nothing ended it early.
    QCOMPARE(viewer.state(), QProcess::Running);
    viewer.kill();
    viewer.waitForFinished();
    err += QString::fromLocal8Bit(viewer.readAllStandardError());
    for (const QString& line : present)
        QVERIFY2(err.contains(line), qPrintable("lacks \"" + line + "\" in:\n" + err));
    for (const QString& text : absent)
        QVERIFY2(!err.contains(text), qPrintable("shows \"" + text + "\" in:\n" + err));
}

QTEST_GUILESS_MAIN(TestConsoleAndFile)
#include "tst_consoleandfile.moc"
