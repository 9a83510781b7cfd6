// The extcap protocol: sentences, the test analyzer's and Debian's real extcap programs
// listed, programs that fail left out, option checks, and captures that end in each way.
#include "extcap.h"
#include "extcapcapture.h"
#include "packetqueue.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

namespace {

// Runs real extcap programs as child processes and checks three stages on them: parsing the
// sentences they print, listing them with their interfaces and options, and capturing through a
// FIFO. The listing tests hand folders or program paths to the extcap functions and compare the
// resulting structures and refusal texts. The option test lists the analyzer again for each row,
// fills in its defaults and checks one changed value. The capture tests start an ExtcapCapture,
// wait for its ended signal through the event loop, and only then read its packet count, stream
// result and end message.
const QString kAnalyzer = QStringLiteral(BUSLENS_SOURCE_DIR "/tests/extcap/buslens-test-analyzer");
const QString kDebianFolder = QStringLiteral("/usr/lib/x86_64-linux-gnu/wireshark/extcap");

// Finds an option by its command-line name, such as "--serial". The pointer leads into itf.args,
// so it holds only while that interface's list lives unchanged. It is null when the option is
// missing, so callers check it before they read through it.
const extcap::Arg* argOf(const extcap::Interface& itf, const QString& call)
{
    for (const extcap::Arg& a : itf.args)
        if (a.call == call)
            return &a;
    return nullptr;
}

}  // namespace

// Qt Test runs the private slots in the order declared here, and a slot with a matching _data slot
// once for each row. A failed QVERIFY or QCOMPARE returns from the current function only, so
// cleanup that must happen has to come before the checks.
class TestExtcap : public QObject
{
    Q_OBJECT

private slots:
    // When this check fails, Qt Test runs none of the tests, so failingProgramsLeftOut() can count
    // on a temporary folder that exists.
    void initTestCase() { QVERIFY(dir.isValid()); }

    void sentences_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("kind");
        // The pairs are written in alphabetical order of their keys, not in the order of the line:
        // the first row has value before display in its sentence, but display before value here.
        QTest::addColumn<QString>("fields");  // key=value;... or, for a bad line, the reason's start
        QTest::newRow("interface") << "interface {value=usb0}{display=Port 1}"
                                   << "interface"
                                   << "display=Port 1;value=usb0";
        // The validation text holds braces of its own, {3} and {1,3}. A parser that ended the
        // field at the first closing brace would cut the expression off after "{3".
        QTest::newRow("a regular expression with braces")
            << "arg {number=1}{call=--server}{type=string}{validation=(?:\\d{1,3}\\.){3}\\d{1,3}}"
            << "arg"
            << "call=--server;number=1;type=string;validation=(?:\\d{1,3}\\.){3}\\d{1,3}";
        // The field {USB Device} has no "=" and is left out of the result without making the
        // sentence fail.
        QTest::newRow("a field without a key") << "arg {number=0}{call=--usbdevice}{USB Device}{type=selector}"
                                               << "arg"
                                               << "call=--usbdevice;number=0;type=selector";
        QTest::newRow("blanks between fields") << "dlt {number=288} {name=USB}"
                                               << "dlt"
                                               << "name=USB;number=288";
        QTest::newRow("not the protocol") << "Hello! I am an analyzer."
                                          << ""
                                          << "\"Hello! I am an analyzer.\" is no extcap sentence";
        QTest::newRow("a brace not closed") << "arg {number=0}{call=--x"
                                            << ""
                                            << "\"arg {number=0}{call=--x\": a brace is not closed";
        QTest::newRow("text before the first field") << "value junk {value=1}"
                                                     << ""
                                                     << "\"value junk {value=1}\" is no extcap sentence";
    }
    void sentences()
    {
        QFETCH(QString, line);
        QFETCH(QString, kind);
        QFETCH(QString, fields);
        extcap::Sentence s;
        QString why;
        const bool ok = extcap::parseSentence(line, &s, &why);
        // An empty kind marks a row whose sentence must be refused; fields then holds the start of
        // the expected reason instead of key and value pairs.
        if (kind.isEmpty()) {
            QVERIFY(!ok);
            QVERIFY2(why.startsWith(fields), qPrintable(why));
            return;
        }
        QVERIFY2(ok, qPrintable(why));
        QCOMPARE(s.kind, kind);
        QStringList got;
        for (auto it = s.fields.cbegin(); it != s.fields.cend(); ++it)
            got << it.key() + '=' + it.value();
        QCOMPARE(got.join(';'), fields);
    }

    // The test analyzer: two interfaces, one of them usable, one option of every type.
    void testAnalyzerListed()
    {
        extcap::Program p;
        QString why;
        QVERIFY2(extcap::listProgram(kAnalyzer, p, &why), qPrintable(why));
        QCOMPARE(p.version, QStringLiteral("1.0"));
        QCOMPARE(int(p.interfaces.size()), 2);
        const extcap::Interface& usb = p.interfaces[0];
        QCOMPARE(usb.value, QStringLiteral("usb0"));
        QVERIFY(usb.usable());
        QVERIFY(!p.interfaces[1].usable());
        QCOMPARE(p.interfaces[1].whyNotUsable(), QStringLiteral("not raw USB 2.0 packets (link type 1)"));
        // A set counts each type once, however many options share it, so 13 is the number of
        // distinct types and not of options.
        QSet<int> types;
        for (const extcap::Arg& a : usb.args)
            types.insert(int(a.type));
        QCOMPARE(types.size(), 13);
        const extcap::Arg* serial = argOf(usb, "--serial");
        // The pointer is tested first in the same expression, so a missing option fails the test
        // here instead of being read through a null pointer on the next line.
        QVERIFY(serial && serial->required);
        QCOMPARE(serial->validation, QStringLiteral("[A-Z]{2}-\\d{4}"));
        const extcap::Arg* fail = argOf(usb, "--fail");
        QVERIFY(fail);
        QCOMPARE(int(fail->values.size()), 4);
        QVERIFY(fail->values[0].isDefault);
        const extcap::Arg* rate = argOf(usb, "--rate");
        QVERIFY(rate);
        QCOMPARE(rate->rangeMax, QStringLiteral("100000000"));
        QCOMPARE(rate->tooltip, QStringLiteral("0: as fast as the FIFO takes them"));
    }

    // Programs in BUSLENS_EXTCAP_PATH that print something else, hang or crash are left out,
    // one line each, within the listing time; the good one is kept.
    void failingProgramsLeftOut()
    {
        const QString folder = dir.filePath("extcap");
        QVERIFY(QDir().mkpath(folder));
        // All four links lead to the same program file, so the name it is run under is the only
        // thing that can make it behave differently.
        for (const QString suffix : {"", "-bad-protocol", "-hang", "-crash"})
            QVERIFY(QFile::link(kAnalyzer, folder + "/analyzer" + suffix));
        // The variable takes several folders separated by a colon. The first one does not exist,
        // which shows that the search list names folders without checking them.
        qputenv("BUSLENS_EXTCAP_PATH", QFile::encodeName(dir.filePath("missing") + ':' + folder));
        const QStringList folders = extcap::searchFolders();
        // Unset before the first comparison: a failing QCOMPARE returns at once and would
        // otherwise leave the variable set for the tests that follow.
        qunsetenv("BUSLENS_EXTCAP_PATH");
        QCOMPARE(folders.mid(folders.size() - 2), (QStringList{dir.filePath("missing"), folder}));
        // value() gives an empty string for an index beyond the end, so a list that is too short
        // fails the comparison instead of stopping the program.
        QCOMPARE(folders.value(0), kDebianFolder);
        QCOMPARE(folders.value(1), QDir::homePath() + "/.config/wireshark/extcap");
        QCOMPARE(folders.value(2), QDir::homePath() + "/.local/lib/wireshark/extcap");

        const QStringList programs = extcap::findPrograms({folder});
        QCOMPARE(programs.size(), 4);
        QElapsedTimer clock;
        clock.start();
        // These 8000 ms are the limit that the message of the hanging program states below as
        // "within 8 s"; change both together.
        const extcap::Discovery d = extcap::discover(programs, 8000);
        QVERIFY(clock.elapsed() < 60000);  // each gave up on its own, not one after another
        QCOMPARE(int(d.programs.size()), 1);
        QCOMPARE(d.programs[0].path, folder + "/analyzer");
        QStringList leftOut = d.leftOut;
        // Sorting makes the checks independent of the order in which the programs gave up:
        // bad-protocol, crash, hang.
        leftOut.sort();
        QCOMPARE(leftOut.size(), 3);
        QVERIFY2(leftOut[0].startsWith(folder + "/analyzer-bad-protocol: \"Hello! I am an analyzer"),
                 qPrintable(leftOut[0]));
        QVERIFY2(leftOut[1].startsWith(folder + "/analyzer-crash: it crashed"), qPrintable(leftOut[1]));
        QVERIFY2(leftOut[2].startsWith(folder + "/analyzer-hang: it did not answer --extcap-interfaces within 8 s"),
                 qPrintable(leftOut[2]));
    }

    // Debian's own extcap programs are listed and their options parsed; none offers raw USB 2.0
    // packets.
    void debianProgramsListed()
    {
        const QStringList programs = extcap::findPrograms({kDebianFolder});
        if (programs.isEmpty())
            QSKIP("wireshark-common is not installed");
        const extcap::Discovery d = extcap::discover(programs);
        QVERIFY2(d.leftOut.isEmpty(), qPrintable(d.leftOut.join('\n')));
        int interfaces = 0, options = 0;
        for (const extcap::Program& p : d.programs) {
            for (const extcap::Interface& itf : p.interfaces) {
                ++interfaces;
                options += int(itf.args.size());
                QVERIFY(!itf.usable());
                QVERIFY2(itf.whyNotUsable().startsWith("not raw USB 2.0 packets (link type "),
                         qPrintable(itf.whyNotUsable()));
            }
        }
        // Lower bounds, because the exact numbers depend on the programs installed. They also keep
        // the loop above from passing with nothing to look at.
        QVERIFY(interfaces >= 3);
        QVERIFY(options >= 10);
    }

    void choices_data()
    {
        // The row changes this one option and leaves the others at their defaults; an empty name
        // changes none. An empty problem means that the choices must be accepted.
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("problem");
        QTest::newRow("all defaults") << ""
                                      << ""
                                      << "";
        QTest::newRow("required left empty") << "--serial"
                                             << ""
                                             << "\"Serial number\" is required.";
        // "ta-1" fails the pattern [A-Z]{2}-\d{4} twice: its letters are lower case and it has one
        // digit instead of four. The default, TA-0001, fits.
        QTest::newRow("string of the wrong form") << "--serial"
                                                  << "ta-1"
                                                  << "\"Serial number\" does not have the form the program asks for.";
        QTest::newRow("integer beyond its range") << "--count"
                                                  << "-5"
                                                  << "\"Packets to send\" must lie between 0 and 1000000000, not -5.";
        QTest::newRow("unsigned that is no number")
            << "--rate"
            << "fast"
            << "\"Packets per second\" takes a number of type unsigned, not \"fast\".";
        QTest::newRow("double beyond its range") << "--scale"
                                                 << "0"
                                                 << "\"Time scale\" must lie between 0.001 and 1000, not 0.";
        QTest::newRow("file that must exist") << "--capture-file"
                                              << "/nonexistent/x.pcap"
                                              << "\"Capture to replay\": /nonexistent/x.pcap does not exist.";
    }
    void choices()
    {
        QFETCH(QString, call);
        QFETCH(QString, value);
        QFETCH(QString, problem);
        extcap::Program p;
        QString why;
        QVERIFY2(extcap::listProgram(kAnalyzer, p, &why), qPrintable(why));
        const extcap::Interface& usb = p.interfaces[0];
        extcap::Choices c;
        // Starts from a full set of defaults, so the only problem that can be reported is the one
        // the row brings in below.
        for (const extcap::Arg& a : usb.args)
            c.insert(a.call, a.defaultValue);
        if (!call.isEmpty())
            c.insert(call, value);
        QCOMPARE(extcap::checkChoices(usb.args, c), problem);
        // Arguments are built only from choices that passed the check, so this part runs for the
        // "all defaults" row alone.
        if (problem.isEmpty()) {
            c.insert("--verbose", "true");
            c.insert("--loop", "false");
            const QStringList args = extcap::captureArguments("usb0", usb.args, c, "/tmp/f");
            QCOMPARE(args.mid(0, 5), (QStringList{"--capture", "--extcap-interface", "usb0", "--fifo", "/tmp/f"}));
            QVERIFY(args.contains("--verbose"));
            // For a missing option indexOf() gives -1, and the index becomes 0, which holds
            // "--capture"; the comparison then fails with a readable message.
            QCOMPARE(args[args.indexOf("--loop") + 1], QStringLiteral("false"));
            QCOMPARE(args[args.indexOf("--serial") + 1], QStringLiteral("TA-0001"));
        }
    }

    // A capture's ends: the program's own exit with its status and error lines, a damaged
    // stream, a program that ignores SIGTERM (SIGKILL after 2 s); the FIFO is removed each time.
    void captureEnds_data()
    {
        QTest::addColumn<QString>("fail");
        QTest::addColumn<bool>("stop");
        // An end message is compared whole, a stream warning only by its start. The rows that stop
        // the capture expect an empty end message, even when the program had to be killed.
        QTest::addColumn<QString>("message");  // start of endMessage(), or of the stream's warning
        QTest::newRow("exits early with an error")
            << "exit" << false
            << "The extcap program buslens-test-analyzer ended with exit status 3.\n\n"
               "opening the analyzer\nerror: the analyzer is not connected (USB port 3-1)";
        QTest::newRow("damaged stream")
            << "damage" << false
            << "the stream could not be read as pcap: packet 21: its record claims 4294967280 bytes";
        QTest::newRow("hangs, ignoring SIGTERM") << "hang" << true << "";
        QTest::newRow("stopped while sending") << "none" << true << "";
    }
    void captureEnds()
    {
        QFETCH(QString, fail);
        QFETCH(bool, stop);
        QFETCH(QString, message);
        // The captures here are judged by their ends, not by their packets.
        auto queue = std::make_shared<PacketQueue>();
        // No worker empties this queue. The capture's own packets() counter is still expected to
        // go up, and the checks below rely on it.
        queue->closeIntake();
        ExtcapCapture capture(queue, nullptr);
        // Set up before start(), so that an early ended signal is counted as well.
        QSignalSpy ended(&capture, &ExtcapCapture::ended);
        QString why;
        // The path of the FIFO is not known to the caller yet, so the arguments carry {fifo} in
        // its place; fifoPath() tells it after the start.
        QVERIFY2(capture.start(kAnalyzer,
                               {"--capture", "--extcap-interface", "usb0", "--fifo", "{fifo}", "--fail", fail, "--rate",
                                "2000", "--loop", "true"},
                               &why),
                 qPrintable(why));
        // Kept from here on, because the checks after the end need the path of something that
        // should be gone by then.
        const QString fifo = capture.fifoPath();
        QVERIFY(QFileInfo(fifo).exists());
        // The folder around the FIFO must not be readable by its group or by others, nor be
        // entered by others. The mask picks out just these three bits, and the result must be
        // empty.
        QCOMPARE(QFileInfo(QFileInfo(fifo).path()).permissions() &
                     (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther),
                 QFile::Permissions());
        if (stop) {
            // Waits for a first packet, so that stop() meets a program that has opened the FIFO
            // and is sending, not one still starting up.
            QTRY_VERIFY_WITH_TIMEOUT(capture.packets() > 0, 60000);
            capture.stop();
        }
        // wait() only notices a signal that arrives while it waits. If ended came earlier, during
        // the wait for packets, it returns false after its timeout and the count decides.
        QVERIFY(ended.wait(60000) || ended.count() == 1);
        QVERIFY(!capture.running());
        QVERIFY(!QFileInfo::exists(fifo));
        QVERIFY(!QFileInfo::exists(QFileInfo(fifo).path()));
        if (fail == "damage") {
            QVERIFY(capture.streamResult().damaged);
            QVERIFY2(capture.streamResult().warning.startsWith(message), qPrintable(capture.streamResult().warning));
            // The record of packet 21 is the damaged one, so the 20 before it must all have been
            // counted.
            QCOMPARE(capture.packets(), uint64_t(20));
        } else {
            QCOMPARE(capture.endMessage(), message);
        }
        // Only the rows that called stop() may count as stopped by the user; a program's own exit
        // or a damaged stream must not.
        QCOMPARE(capture.stoppedByUser(), stop);
    }

    // A capture started right after one whose stream ended before its program did: the first
    // capture's wait for its program must not end the second one's program or stream.
    void nextCaptureRunsWhole()
    {
        auto queue = std::make_shared<PacketQueue>();
        queue->closeIntake();
        // One object serves both captures, so anything the first leaves pending, such as a timer,
        // could reach the second.
        ExtcapCapture capture(queue, nullptr);
        QSignalSpy ended(&capture, &ExtcapCapture::ended);
        QString why;
        QVERIFY2(capture.start(
                     kAnalyzer,
                     {"--capture", "--extcap-interface", "usb0", "--fifo", "{fifo}", "--count", "10", "--rate", "0"},
                     &why),
                 qPrintable(why));
        QVERIFY(ended.wait(60000) || ended.count() == 1);
        QCOMPARE(capture.packets(), uint64_t(10));
        // 2 000 packets at 1 000 a second: it runs well past the first capture's timers.
        QVERIFY2(capture.start(kAnalyzer,
                               {"--capture", "--extcap-interface", "usb0", "--fifo", "{fifo}", "--count", "2000",
                                "--rate", "1000"},
                               &why),
                 qPrintable(why));
        // The spy counts over both captures: one signal from the first and one from the second.
        // Should the first report its end twice, the count would reach 2 too early and the packet
        // check below would find fewer than 2000.
        QTRY_VERIFY_WITH_TIMEOUT(ended.count() == 2, 60000);
        // Exactly 2000 and not 2010: the count begins anew with each start().
        QCOMPARE(capture.packets(), uint64_t(2000));
        QVERIFY(capture.streamResult().ok());
        QCOMPARE(capture.endMessage(), QString());
        QVERIFY(!capture.stoppedByUser());
    }

private:
    QTemporaryDir dir;
};

// Creates a QCoreApplication, so the tests need no display but still have the event loop that
// delivers the ended signal.
QTEST_GUILESS_MAIN(TestExtcap)
#include "tst_extcap.moc"
