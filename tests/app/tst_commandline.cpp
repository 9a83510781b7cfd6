// The viewer's command line: the parsed options, and the program answering without a display.
#include "commandline.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QtTest>

#include <cerrno>
#include <cstring>

// Checks the command line in two ways: by calling parseCommandLine on argument lists and comparing
// the fields of its result, and by starting the built program and comparing its exit code and
// output streams. Each test takes its cases from the function of the same name ending in _data,
// which Qt Test runs first; the test body then runs once per row and fetches the columns by name.
// The parser tests need no process, while the others depend on the program being present in
// BUSLENS_BIN_DIR.
class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void liveInput_data();
    void liveInput();
    void parse();
    void withoutDisplay_data();
    void withoutDisplay();
    void fullOutput_data();
    void fullOutput();
};

void TestCommandLine::parse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("verbose");
    QTest::addColumn<QString>("text");  // contained in the text

    // The actions are held as int, a type a Qt Test column accepts without registering the enum as
    // a metatype.
    const int run = int(CommandLine::Action::Run);
    const int help = int(CommandLine::Action::Help);
    const int version = int(CommandLine::Action::Version);
    const int error = int(CommandLine::Action::Error);
    QTest::newRow("nothing") << QStringList() << run << "" << false << "";
    QTest::newRow("a file") << QStringList{"a.zemta"} << run << "a.zemta" << false << "";
    QTest::newRow("verbose and a file") << QStringList{"--verbose", "b.pcap"} << run << "b.pcap" << true << "";
    // After -- an argument is a file name even if it starts with a dash.
    QTest::newRow("a file named like an option after --")
        << QStringList{"--", "-odd.pcapng"} << run << "-odd.pcapng" << false << "";
    // -platform takes the next argument as its value, so offscreen must not be counted as the
    // FILE. -style=fusion carries its value itself and -reverse has none, which leaves c.zemta as
    // the only file.
    QTest::newRow("Qt's options pass") << QStringList{"-platform", "offscreen", "-style=fusion", "-reverse", "c.zemta"}
                                       << run << "c.zemta" << false << "";
    QTest::newRow("--help") << QStringList{"--help"} << help << "" << false << "Usage: buslens";
    QTest::newRow("-h") << QStringList{"-h"} << help << "" << false << "Usage: buslens";
    QTest::newRow("help before a file") << QStringList{"--help", "a.zemta"} << help << "" << false << "--verbose";
    QTest::newRow("--version") << QStringList{"--version"} << version << "" << false << "buslens " BUSLENS_VERSION "\n";
    QTest::newRow("unknown long option") << QStringList{"--frobnicate"} << error << "" << false
                                         << "unknown option --frobnicate (see --help)";
    QTest::newRow("unknown single-dash option")
        << QStringList{"a.zemta", "-x"} << error << "" << false << "unknown option -x";
    QTest::newRow("unknown option with a value")
        << QStringList{"--speed=HS"} << error << "" << false << "unknown option --speed";
    // The help option comes first here, yet the error is expected: the parser may not settle on
    // help before it has looked at the remaining arguments.
    QTest::newRow("unknown option wins over help")
        << QStringList{"--help", "--bogus"} << error << "" << false << "unknown option --bogus";
    // -style is the last argument, so nothing follows that could be its value.
    QTest::newRow("Qt option without its value") << QStringList{"-style"} << error << "" << false << "style";
    QTest::newRow("two files") << QStringList{"a.zemta", "b.zemta"} << error << "" << false
                               << "more than one FILE given: a.zemta and b.zemta";
    // Found by fuzz_commandline: a newline in an argument made the error two lines.
    QTest::newRow("control characters in an unknown option")
        << QStringList{"--a\nb\x1b[2J"} << error << "" << false << "unknown option --a\\nb\\x1b[2J (see --help)";
    QTest::newRow("control characters in two files")
        << QStringList{"a\n", "b\t"} << error << "" << false << "more than one FILE given: a\\n and b\\t";
}

// -i names a stream to capture from live: a FIFO, "-" for standard input.
void TestCommandLine::liveInput_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("stream");  // empty: an error
    QTest::addColumn<QString>("text");
    QTest::newRow("standard input") << QStringList{"-i", "-"} << "-"
                                    << "";
    QTest::newRow("a FIFO") << QStringList{"--verbose", "-i", "/tmp/analyzer.fifo"} << "/tmp/analyzer.fifo"
                            << "";
    // The stream may also be joined to the option by an equals sign, which is not part of its
    // name.
    QTest::newRow("joined") << QStringList{"-i=capture.pcap"} << "capture.pcap"
                            << "";
    QTest::newRow("without its stream") << QStringList{"-i"} << ""
                                        << "i";
    // A stream and a file exclude each other, and the message repeats both as they were given.
    QTest::newRow("with a file too") << QStringList{"-i", "-", "a.zemta"} << ""
                                     << "FILE and -i - given: open a file or capture from a stream (see --help)";
}

void TestCommandLine::liveInput()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, stream);
    QFETCH(QString, text);
    const CommandLine c = parseCommandLine(arguments);
    // Error rows end here, since the remaining checks describe a successful parse.
    if (stream.isEmpty()) {
        QCOMPARE(int(c.action), int(CommandLine::Action::Error));
        QVERIFY2(c.text.contains(text), qPrintable(c.text));
        return;
    }
    QCOMPARE(int(c.action), int(CommandLine::Action::Run));
    QCOMPARE(c.liveInput, stream);
    // The stream's name must not also have been taken as the FILE.
    QVERIFY(c.file.isEmpty());
}

void TestCommandLine::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, action);
    QFETCH(QString, file);
    QFETCH(bool, verbose);
    QFETCH(QString, text);

    const CommandLine c = parseCommandLine(arguments);
    QCOMPARE(int(c.action), action);
    QCOMPARE(c.file, file);
    QCOMPARE(c.verbose, verbose);
    QVERIFY2(c.text.contains(text), qPrintable(c.text));
    // An error is a single line whatever the arguments contained, which is checked for each error
    // row and not only for those with control characters.
    if (c.action == CommandLine::Action::Error)
        QVERIFY(!c.text.contains('\n'));
}

void TestCommandLine::withoutDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    QTest::newRow("--help") << QStringList{"--help"} << 0 << "Usage: buslens [--verbose] [FILE | -i STREAM]\n"
                            << "";
    QTest::newRow("--version") << QStringList{"--version"} << 0 << "buslens " BUSLENS_VERSION "\n"
                               << "";
    // A usage error exits with 2 and writes to standard error only, while the answers above exit
    // with 0 and write to standard output only.
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << ""
                                    << "buslens: unknown option --bogus (see --help)\n";
}

// The real program in an environment with no display of any kind: the answers come before Qt
// would look for one.
void TestCommandLine::withoutDisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM goes too: a value such as offscreen would let a program start that looked
    // for a display too early, and the test would pass wrongly.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(BUSLENS_BIN_DIR "/buslens"), arguments);
    // False if the program could not be started or still runs after 30 seconds.
    QVERIFY(p.waitForFinished(30000));
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), exitCode);
    const QString stdoutText = QString::fromLocal8Bit(p.readAllStandardOutput());
    const QString stderrText = QString::fromLocal8Bit(p.readAllStandardError());
    // Any text starts with an empty one, so the prefix test would accept stray output. A row that
    // expects none is compared exactly.
    if (out.isEmpty())
        QCOMPARE(stdoutText, QString());
    else
        QVERIFY2(stdoutText.startsWith(out), qPrintable(stdoutText));
    QCOMPARE(stderrText, err);
}

void TestCommandLine::fullOutput_data()
{
    QTest::addColumn<QString>("option");
    QTest::newRow("--help") << "--help";
    QTest::newRow("--version") << "--version";
}

// The help and version texts written to a full device: exit 2 with the system's reason, as the
// tools answer, never 0 with nothing written.
void TestCommandLine::fullOutput()
{
    QFETCH(QString, option);
    QProcess p;
    // Linux refuses writes to this device with ENOSPC. The redirection has to be set before start
    // to take effect.
    p.setStandardOutputFile(QStringLiteral("/dev/full"));
    p.start(QStringLiteral(BUSLENS_BIN_DIR "/buslens"), {option});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 2);
    // The expected reason comes from strerror, so the test does not fix the C library's wording.
    QCOMPARE(QString::fromLocal8Bit(p.readAllStandardError()),
             "buslens: standard output: " + QString::fromLocal8Bit(strerror(ENOSPC)) + '\n');
}

// A QCoreApplication is enough to run processes, so the test itself needs no display either.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
