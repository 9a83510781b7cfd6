// The viewer's command line, parsed before the application object exists.
#include "commandline.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

namespace {

// The literals join into one string, read as Latin-1 for the help result, so keep the text within
// that set. It ends in its own newline, unlike the messages made by failed().
const char kUsage[] = "Usage: buslens [--verbose] [FILE | -i STREAM]\n"
                      "A viewer for USB 2.0 bus traces: captures from the capture library, or opens FILE, a\n"
                      "capture (.zemta, pcap or pcapng of raw USB 2.0 packets).\n"
                      "  -i STREAM    capture live from STREAM, a pcap or pcapng stream of raw USB 2.0\n"
                      "               packets: a FIFO, - for standard input, or a file still being written\n"
                      "  --verbose    print the decoder's and the capture worker's debug lines\n"
                      "  --help       print this text\n"
                      "  --version    print the version\n"
                      "Qt's own options (-platform NAME, -style NAME, -stylesheet FILE, -reverse, ...) are\n"
                      "passed to Qt.\n"
                      "Exit status: 2 for a bad option or an output that cannot be written; otherwise the\n"
                      "window's.\n";

// QGuiApplication's and QApplication's own options, which they remove from the arguments.
const char* const kQtValueOptions[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin",     "qwindowgeometry", "qwindowicon",  "qwindowtitle",
    "display",  "geometry",           "style",         "stylesheet", "session",         "qmljsdebugger"};
// These take no value. A name moved to the value list above would swallow the next argument: in
// "-reverse a.pcap" the file would be read as the option's value.
const char* const kQtFlagOptions[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// An argument as an error message names it: control characters as visible escapes, so that
// the message stays one line and sends nothing to the terminal.
QString shown(const QString& argument)
{
    QString out;
    for (const QChar c : argument) {
        // Newline and tab get their familiar escapes before the general control range below, which
        // would also match them. That range covers DEL and 0x80 to 0x9F too; an escape character,
        // 0x1B, comes out as \x1b.
        if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7F || (c.unicode() >= 0x80 && c.unicode() < 0xA0))
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// The message must already have passed its user-typed parts through shown(), as nothing is escaped
// here. File, stream and verbose keep their defaults.
CommandLine failed(const QString& message)
{
    CommandLine c;
    c.action = CommandLine::Action::Error;
    c.text = message + QStringLiteral(" (see --help)");
    return c;
}

}  // namespace

// Parse errors win over everything, then help, then version, then the checks on FILE and -i. So
// "--help a b" gives the help text, while "--help --nosuch" is an error.
CommandLine parseCommandLine(const QStringList& arguments)
{
    QCommandLineParser parser;
    // Qt's options are single-dash words (-platform), which must not split into letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")});
    const QCommandLineOption verbose(QStringLiteral("verbose"));
    // The value name is what makes -i take a value. Words are not split, so "-i x" and "-i=x" work
    // but "-ix" is an unknown option.
    const QCommandLineOption live(QStringLiteral("i"), QString(), QStringLiteral("stream"));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(verbose);
    parser.addOption(live);
    // Registered only to be accepted; their values are not read here. Without this "-platform
    // offscreen" would fail as an unknown option.
    for (const char* name : kQtValueOptions)
        parser.addOption(QCommandLineOption(QString::fromLatin1(name), QString(), QStringLiteral("value")));
    for (const char* name : kQtFlagOptions)
        parser.addOption(QCommandLineOption(QString::fromLatin1(name)));

    // The parser takes the program name first.
    if (!parser.parse(QStringList(QStringLiteral("buslens")) + arguments)) {
        // Named as it was typed, with its dashes.
        const QStringList unknown = parser.unknownOptionNames();
        // An empty list means another kind of failure, such as -i as the last argument with no
        // value.
        if (!unknown.isEmpty()) {
            QString typed = unknown.first();
            for (const QString& a : arguments) {
                // The parser reports names without dashes or value, so both are stripped to
                // compare: "--foo=1" matches "foo" and is shown as "--foo". With no match the bare
                // name stays.
                if (a.startsWith('-') && a.section('=', 0, 0).mid(a.startsWith("--") ? 2 : 1) == typed) {
                    typed = a.section('=', 0, 0);
                    break;
                }
            }
            return failed(QStringLiteral("unknown option %1").arg(shown(typed)));
        }
        QString error = parser.errorText();
        // The final full stop goes because failed() appends its hint to the same sentence.
        if (error.endsWith('.'))
            error.chop(1);
        return failed(shown(error));
    }

    CommandLine c;
    if (parser.isSet(help)) {
        c.action = CommandLine::Action::Help;
        c.text = QString::fromLatin1(kUsage);
        return c;
    }
    if (parser.isSet(version)) {
        c.action = CommandLine::Action::Version;
        c.text = QStringLiteral("buslens " BUSLENS_VERSION "\n");
        return c;
    }
    const QStringList files = parser.positionalArguments();
    if (files.size() > 1)
        return failed(
            QStringLiteral("more than one FILE given: %1 and %2").arg(shown(files.at(0)), shown(files.at(1))));
    // value(0) gives an empty string when no FILE was named, where at(0) would be out of range.
    c.file = files.value(0);
    // Empty without -i; if -i is repeated, the last one counts.
    c.liveInput = parser.value(live);
    if (!c.file.isEmpty() && parser.isSet(live))
        return failed(
            QStringLiteral("FILE and -i %1 given: open a file or capture from a stream").arg(shown(c.liveInput)));
    c.verbose = parser.isSet(verbose);
    return c;
}
