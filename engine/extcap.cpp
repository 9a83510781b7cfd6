// Extcap capture programs: finding them, listing them through their protocol, and the
// arguments of a capture.
#include "extcap.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace extcap {

namespace {

// More output than this from one listing call is no protocol answer.
constexpr qint64 kMaxAnswerBytes = 1 << 20;

// Finds external extcap programs, asks them what they can capture, and turns a user's choices into
// the arguments of a capture. discover runs listProgram for each path on a thread of its own; that
// asks for the interfaces first, then for the link types and options of each. Every answer passes
// from run through sentencesOf and parseSentence to a parser that fills the Program. Functions
// that can fail return false with a readable reason in why, which discover collects in leftOut.
// checkChoices and captureArguments later work on the parsed options.
const QMap<QString, ArgType>& argTypes()
{
    static const QMap<QString, ArgType> types = {{"string", ArgType::String},
                                                 {"password", ArgType::Password},
                                                 {"integer", ArgType::Integer},
                                                 {"unsigned", ArgType::Unsigned},
                                                 {"long", ArgType::Long},
                                                 {"double", ArgType::Double},
                                                 {"boolean", ArgType::Boolean},
                                                 {"boolflag", ArgType::BoolFlag},
                                                 {"booleanflag", ArgType::BoolFlag},
                                                 {"selector", ArgType::Selector},
                                                 {"editselector", ArgType::Selector},
                                                 {"radio", ArgType::Radio},
                                                 {"multicheck", ArgType::MultiCheck},
                                                 {"fileselect", ArgType::FileSelect},
                                                 {"timestamp", ArgType::Timestamp}};
    return types;
}

// The word "true" in any letter case counts; "1", "yes" and an empty or absent field are all
// false.
bool isTrue(const QString& v)
{
    return v.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

// The sentences of an answer. Lines that are no sentence are passed over when the answer holds
// sentences too (some programs log to standard output, as Wireshark's ciscodump does); an
// answer of nothing but such lines is no protocol: false with the first one's reason.
bool sentencesOf(const QByteArray& text, std::vector<Sentence>& out, QString* why)
{
    const QStringList lines = QString::fromUtf8(text).split(QLatin1Char('\n'));
    QString firstBad;
    for (QString line : lines) {
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        Sentence s;
        QString reason;
        if (!parseSentence(line, &s, &reason)) {
            if (firstBad.isEmpty())
                firstBad = reason;
            continue;
        }
        out.push_back(s);
    }
    // Empty output is a valid answer with no sentences. One good sentence is enough to have the
    // bad lines ignored.
    if (out.empty() && !firstBad.isEmpty()) {
        *why = firstBad;
        return false;
    }
    return true;
}

// Runs path with args until it ends or the deadline; its standard output in *out.
bool run(const QString& path, const QStringList& args, const QElapsedTimer& clock, int timeoutMs, QByteArray* out,
         QString* why, const std::atomic<bool>* cancel)
{
    QProcess p;
    p.setProgram(path);
    p.setArguments(args);
    // A program that reads standard input meets its end at once instead of waiting for input that
    // never comes.
    p.setStandardInputFile(QProcess::nullDevice());
    p.start();
    // The clock belongs to the caller, so time spent in earlier runs counts: with a limit of 5000
    // ms and 4200 ms elapsed, 800 ms are left. The result is never negative, which matters because
    // QProcess takes -1 as waiting without limit.
    auto left = [&] { return int(std::max<qint64>(0, timeoutMs - clock.elapsed())); };
    if (!p.waitForStarted(std::max(1, left()))) {
        *why = QStringLiteral("it could not be started: %1").arg(p.errorString());
        return false;
    }
    QByteArray err;
    out->clear();
    // The process state is updated inside the waiting calls, so this loop needs no event loop on
    // the calling thread.
    while (p.state() != QProcess::NotRunning) {
        if (cancel && cancel->load()) {
            p.kill();
            p.waitForFinished(1000);
            *why = QStringLiteral("the listing was cancelled");
            return false;
        }
        // Checked on each round, so a program that prints without pause is stopped by size and one
        // that hangs is stopped by time.
        if (left() == 0 || out->size() > kMaxAnswerBytes) {
            p.kill();
            // Gives the killed process up to a second to end, so that it is normally gone before p
            // is destroyed.
            p.waitForFinished(1000);
            *why = out->size() > kMaxAnswerBytes
                       ? QStringLiteral("it printed more than %1 bytes for %2").arg(kMaxAnswerBytes).arg(args.join(' '))
                       : QStringLiteral("it did not answer %1 within %2 s").arg(args.join(' ')).arg(timeoutMs / 1000);
            return false;
        }
        // Waits in slices of at most 100 ms, so that a cancel or the deadline is noticed soon even
        // while the program stays silent.
        p.waitForReadyRead(std::min(left(), 100));
        *out += p.readAllStandardOutput();
        err += p.readAllStandardError();
        // Error output does not count against the answer limit. Its tail is enough, because only
        // the last line is quoted in the failure reason.
        if (err.size() > kMaxAnswerBytes)
            err = err.right(4096);
    }
    *out += p.readAllStandardOutput();
    // Both channels are read once more after the loop, since a process can end with output still
    // unread.
    err += p.readAllStandardError();
    // Tested before the exit code, which means nothing after a crash.
    if (p.exitStatus() == QProcess::CrashExit) {
        *why = QStringLiteral("it crashed answering %1").arg(args.join(' '));
        return false;
    }
    if (p.exitCode() != 0) {
        // Splitting an empty array still gives one empty element, so last() is valid when the
        // program printed no error.
        const QList<QByteArray> lines = err.trimmed().split('\n');
        *why = QStringLiteral("it ended with exit status %1 answering %2%3")
                   .arg(p.exitCode())
                   .arg(args.join(' '))
                   .arg(lines.last().isEmpty() ? QString()
                                               : QStringLiteral(": ") + QString::fromUtf8(lines.last()).trimmed());
        return false;
    }
    return true;
}

}  // namespace

bool Interface::usable() const
{
    // One matching link type is enough, wherever it stands in the list.
    return std::any_of(dlts.begin(), dlts.end(), [](const Dlt& d) { return d.number == kUsbLinkType; });
}

QString Interface::whyNotUsable() const
{
    if (usable())
        return QString();
    if (dlts.empty())
        return QStringLiteral("no link type given");
    // Only the first link type is named, though none of those listed matched.
    return QStringLiteral("not raw USB 2.0 packets (link type %1)").arg(dlts.front().number);
}

bool parseSentence(const QString& line, Sentence* out, QString* why)
{
    const int brace = line.indexOf(QLatin1Char('{'));
    // The kind is the text before the first brace: "interface {value=a}{display=b}" has the kind
    // "interface". A line without a brace is all kind.
    const QString kind = (brace < 0 ? line : line.left(brace)).trimmed();
    static const QSet<QString> kinds = {"extcap", "interface", "dlt", "arg", "value", "control", "flag"};
    if (!kinds.contains(kind)) {
        *why = QStringLiteral("\"%1\" is no extcap sentence").arg(line.left(80));
        return false;
    }
    // out is written before the fields are checked, so after a false return it may hold part of a
    // sentence.
    out->kind = kind;
    out->fields.clear();
    // Without a brace this is -1 and the loop does not run: a bare "extcap" is a valid sentence
    // with no fields.
    int i = brace;
    while (i >= 0 && i < line.size()) {
        if (line[i].isSpace()) {
            ++i;
            continue;
        }
        if (line[i] != QLatin1Char('{')) {
            *why = QStringLiteral("\"%1\": text outside the braces").arg(line.left(80));
            return false;
        }
        // The field ends at a closing brace followed by the next field or the line's end.
        int end = -1;
        // Lets a value contain braces. In "{display=Set {a} now}" the brace after "a" is followed
        // by "now", so the search goes on to the last one. A closing brace directly before an
        // opening one does end the field.
        for (int j = i + 1; j < line.size(); ++j) {
            if (line[j] != QLatin1Char('}'))
                continue;
            int k = j + 1;
            while (k < line.size() && line[k].isSpace())
                ++k;
            if (k == line.size() || line[k] == QLatin1Char('{')) {
                end = j;
                break;
            }
        }
        if (end < 0) {
            *why = QStringLiteral("\"%1\": a brace is not closed").arg(line.left(80));
            return false;
        }
        const QString field = line.mid(i + 1, end - i - 1);
        // The first '=' divides the field, so "{validation=a=b}" gives the key "validation" and
        // the value "a=b". Keys are trimmed, values keep their spaces, and a repeated key keeps
        // its last value.
        const int eq = field.indexOf(QLatin1Char('='));
        // A field without a key (seen in the manual's examples) carries nothing to use.
        if (eq > 0)
            out->fields.insert(field.left(eq).trimmed(), field.mid(eq + 1));
        i = end + 1;
    }
    return true;
}

bool parseInterfaces(const QByteArray& text, Program& program, QString* why)
{
    std::vector<Sentence> sentences;
    if (!sentencesOf(text, sentences, why))
        return false;
    program.interfaces.clear();
    for (const Sentence& s : sentences) {
        if (s.kind == QLatin1String("extcap")) {
            program.version = s.fields.value(QStringLiteral("version"));
        } else if (s.kind == QLatin1String("interface")) {
            Interface itf;
            itf.value = s.fields.value(QStringLiteral("value"));
            // Without a display text the interface is shown by its value.
            itf.display = s.fields.value(QStringLiteral("display"), itf.value);
            // The value is what later calls pass after --extcap-interface, so an interface without
            // one could not be asked about or captured from.
            if (itf.value.isEmpty()) {
                *why = QStringLiteral("an interface has no value");
                return false;
            }
            program.interfaces.push_back(itf);
        }
        // control sentences (tool bar controls) are not used here.
    }
    return true;
}

bool parseDlts(const QByteArray& text, Interface& itf, QString* why)
{
    std::vector<Sentence> sentences;
    if (!sentencesOf(text, sentences, why))
        return false;
    itf.dlts.clear();
    for (const Sentence& s : sentences) {
        // Sentences of other kinds are skipped, and an answer with no dlt sentence leaves the list
        // empty, which whyNotUsable reports.
        if (s.kind != QLatin1String("dlt"))
            continue;
        Dlt d;
        bool ok = false;
        // A missing number reads as an empty string, fails the conversion and rejects the whole
        // answer.
        d.number = s.fields.value(QStringLiteral("number")).toInt(&ok);
        if (!ok) {
            *why = QStringLiteral("a link type's number is \"%1\"").arg(s.fields.value(QStringLiteral("number")));
            return false;
        }
        d.name = s.fields.value(QStringLiteral("name"));
        d.display = s.fields.value(QStringLiteral("display"), d.name);
        itf.dlts.push_back(d);
    }
    return true;
}

bool parseConfig(const QByteArray& text, std::vector<Arg>& args, QString* why)
{
    std::vector<Sentence> sentences;
    if (!sentencesOf(text, sentences, why))
        return false;
    args.clear();
    for (const Sentence& s : sentences) {
        if (s.kind == QLatin1String("arg")) {
            Arg a;
            bool ok = false;
            a.number = s.fields.value(QStringLiteral("number")).toInt(&ok);
            a.call = s.fields.value(QStringLiteral("call"));
            a.typeName = s.fields.value(QStringLiteral("type")).toLower();
            // The number ties value sentences to their option and the call is the argument handed
            // to the program, so an option lacking either is refused.
            if (!ok || a.call.isEmpty()) {
                *why = QStringLiteral("an option has no number or no call");
                return false;
            }
            // An unknown type fails the whole answer; otherwise value() below would silently yield
            // a default type.
            if (!argTypes().contains(a.typeName)) {
                *why = QStringLiteral("option %1 has the unknown type \"%2\"").arg(a.call, a.typeName);
                return false;
            }
            a.type = argTypes().value(a.typeName);
            a.display = s.fields.value(QStringLiteral("display"), a.call);
            a.tooltip = s.fields.value(QStringLiteral("tooltip"));
            a.defaultValue = s.fields.value(QStringLiteral("default"));
            a.validation = s.fields.value(QStringLiteral("validation"));
            a.group = s.fields.value(QStringLiteral("group"));
            a.required = isTrue(s.fields.value(QStringLiteral("required")));
            a.mustExist = isTrue(s.fields.value(QStringLiteral("mustexist")));
            const QString range = s.fields.value(QStringLiteral("range"));
            if (!range.isEmpty()) {
                // "1,10" gives the bounds "1" and "10". They stay text here, and a lone "5" leaves
                // the upper bound empty, which checkChoices treats as open.
                a.rangeMin = range.section(QLatin1Char(','), 0, 0).trimmed();
                a.rangeMax = range.section(QLatin1Char(','), 1, 1).trimmed();
            }
            args.push_back(a);
        } else if (s.kind == QLatin1String("value")) {
            bool ok = false;
            const int number = s.fields.value(QStringLiteral("arg")).toInt(&ok);
            // Values join an option already read, so an option must precede its values in the
            // answer. If two options share a number, the first one read gets them.
            auto it = std::find_if(args.begin(), args.end(), [&](const Arg& a) { return a.number == number; });
            if (!ok || it == args.end()) {
                *why = QStringLiteral("a value names the option %1, which is not described before it")
                           .arg(s.fields.value(QStringLiteral("arg")));
                return false;
            }
            // A range given in a value sentence (the manual's first example).
            if (s.fields.contains(QStringLiteral("range")) && !s.fields.contains(QStringLiteral("value"))) {
                const QString range = s.fields.value(QStringLiteral("range"));
                it->rangeMin = range.section(QLatin1Char(','), 0, 0).trimmed();
                it->rangeMax = range.section(QLatin1Char(','), 1, 1).trimmed();
                // Such a sentence sets bounds only and must not add an entry to the option's list
                // of values.
                continue;
            }
            Value v;
            // The value falls back to the call field, and the display text below falls back to the
            // value found here.
            v.value = s.fields.value(QStringLiteral("value"), s.fields.value(QStringLiteral("call")));
            v.display = s.fields.value(QStringLiteral("display"), v.value);
            v.parent = s.fields.value(QStringLiteral("parent"));
            v.isDefault = isTrue(s.fields.value(QStringLiteral("default")));
            // A value is enabled unless the sentence says otherwise; once the field is present,
            // anything but "true" disables it.
            v.enabled =
                !s.fields.contains(QStringLiteral("enabled")) || isTrue(s.fields.value(QStringLiteral("enabled")));
            it->values.push_back(v);
        }
    }
    // Sorted after the last value has been attached. captureArguments keeps this order, so options
    // reach the command line by ascending number.
    std::sort(args.begin(), args.end(), [](const Arg& a, const Arg& b) { return a.number < b.number; });
    return true;
}

QStringList searchFolders()
{
    QStringList folders{QStringLiteral("/usr/lib/x86_64-linux-gnu/wireshark/extcap"),
                        QDir::homePath() + QStringLiteral("/.config/wireshark/extcap"),
                        QDir::homePath() + QStringLiteral("/.local/lib/wireshark/extcap")};
    // These folders come after the standard ones, so on equal file names findPrograms prefers the
    // standard folder's program. Empty parts between colons are dropped.
    for (const QString& f : qEnvironmentVariable("BUSLENS_EXTCAP_PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts))
        folders << f;
    return folders;
}

QStringList findPrograms(const QStringList& folders)
{
    QStringList programs;
    QSet<QString> names;
    for (const QString& folder : folders) {
        const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Executable, QDir::Name);
        for (const QFileInfo& f : entries) {
            // The first program of a given file name wins, so the order of the folders decides
            // which copy is used.
            if (names.contains(f.fileName()))
                continue;
            names.insert(f.fileName());
            programs << f.absoluteFilePath();
        }
    }
    return programs;
}

bool listProgram(const QString& path, Program& program, QString* why, int timeoutMs, const std::atomic<bool>* cancel)
{
    // One clock for all calls: timeoutMs bounds the listing of the whole program, not each
    // question. Three interfaces mean seven runs (one for the interfaces, two for each interface)
    // within that time.
    QElapsedTimer clock;
    clock.start();
    // Clears results of an earlier listing. After a failure program may be partly filled, so its
    // contents count only when true is returned.
    program = Program();
    program.path = path;
    QByteArray out;
    if (!run(path, {QStringLiteral("--extcap-interfaces")}, clock, timeoutMs, &out, why, cancel))
        return false;
    if (!parseInterfaces(out, program, why))
        return false;
    for (Interface& itf : program.interfaces) {
        const QStringList named{QStringLiteral("--extcap-interface"), itf.value};
        // A failure for one interface fails the whole program, and the remaining interfaces are
        // not asked.
        if (!run(path, QStringList{QStringLiteral("--extcap-dlts")} + named, clock, timeoutMs, &out, why, cancel) ||
            !parseDlts(out, itf, why))
            return false;
        if (!run(path, QStringList{QStringLiteral("--extcap-config")} + named, clock, timeoutMs, &out, why, cancel) ||
            !parseConfig(out, itf.args, why))
            return false;
    }
    return true;
}

Discovery discover(const QStringList& programs, int timeoutMs, const std::atomic<bool>* cancel)
{
    struct Slot {
        Program program;
        QString why;
        bool ok = false;
    };
    // Sized before any thread starts and not resized afterwards, so each thread can write to its
    // own slot without a lock and the references stay valid.
    std::vector<Slot> results(size_t(programs.size()));
    std::vector<std::thread> threads;
    threads.reserve(size_t(programs.size()));
    for (int i = 0; i < programs.size(); ++i)
        threads.emplace_back([&results, &programs, i, timeoutMs, cancel] {
            Slot& s = results[size_t(i)];
            s.ok = listProgram(programs[i], s.program, &s.why, timeoutMs, cancel);
        });
    // The threads refer to results and programs, so all must have ended before the slots are read
    // or this function returns. As they run side by side, the wait follows the slowest program,
    // not the sum of all.
    for (std::thread& t : threads)
        t.join();
    Discovery d;
    // Walks the slots by index, so the outcome keeps the order of programs whichever thread
    // finished first.
    for (int i = 0; i < programs.size(); ++i) {
        if (results[size_t(i)].ok)
            d.programs.push_back(std::move(results[size_t(i)].program));
        else
            d.leftOut << QStringLiteral("%1: %2").arg(programs[i], results[size_t(i)].why);
    }
    return d;
}

QString checkChoices(const std::vector<Arg>& args, const Choices& choices)
{
    for (const Arg& a : args) {
        // An option without a choice reads as empty, the same as one left blank.
        const QString v = choices.value(a.call).trimmed();
        if (v.isEmpty()) {
            // The two boolean types are exempt: leaving them blank is accepted even when they are
            // marked as required.
            if (a.required && a.type != ArgType::BoolFlag && a.type != ArgType::Boolean)
                return QStringLiteral("\"%1\" is required.").arg(a.display);
            continue;
        }
        bool ok = true;
        double number = 0;
        switch (a.type) {
        case ArgType::Integer:
            number = double(v.toLongLong(&ok));
            ok = ok && std::abs(number) <= std::numeric_limits<int>::max();
            break;
        case ArgType::Unsigned:
            number = double(v.toULongLong(&ok));
            ok = ok && number <= std::numeric_limits<unsigned>::max();
            break;
        case ArgType::Long:
            number = double(v.toLongLong(&ok));
            // Text that is no whole number gets a second try as a double, so "1e6" is accepted as
            // 1000000.
            if (!ok)
                number = v.toDouble(&ok);
            break;
        case ArgType::Double: number = v.toDouble(&ok); break;
        // Checks only that the text is a whole number; number stays 0 and the range test below
        // leaves timestamps out.
        case ArgType::Timestamp: v.toLongLong(&ok); break;
        default: break;
        }
        if (!ok)
            return QStringLiteral("\"%1\" takes a number of type %2, not \"%3\".").arg(a.display, a.typeName, v);
        const bool numeric = a.type == ArgType::Integer || a.type == ArgType::Unsigned || a.type == ArgType::Long ||
                             a.type == ArgType::Double;
        if (numeric) {
            bool hasMin = false, hasMax = false;
            // A bound that is empty or no number leaves its flag false and is not enforced, so a
            // range may be open at either end.
            const double lo = a.rangeMin.toDouble(&hasMin), hi = a.rangeMax.toDouble(&hasMax);
            if ((hasMin && number < lo) || (hasMax && number > hi))
                return QStringLiteral("\"%1\" must lie between %2 and %3, not %4.")
                    .arg(a.display, a.rangeMin, a.rangeMax, v);
        }
        if ((a.type == ArgType::String || a.type == ArgType::Password) && !a.validation.isEmpty()) {
            // Anchored so that the whole text must match: "[0-9]+" accepts "12" but refuses "12a".
            const QRegularExpression re(QRegularExpression::anchoredPattern(a.validation));
            // A pattern that Qt cannot compile is not enforced, so that it does not block every
            // input.
            if (re.isValid() && !re.match(v).hasMatch())
                return QStringLiteral("\"%1\" does not have the form the program asks for.").arg(a.display);
        }
        if (a.type == ArgType::FileSelect && a.mustExist && !QFileInfo::exists(v))
            return QStringLiteral("\"%1\": %2 does not exist.").arg(a.display, v);
    }
    // The null string means that all choices passed; otherwise the first failing option has
    // already been reported.
    return QString();
}

QStringList captureArguments(const QString& interfaceName, const std::vector<Arg>& args, const Choices& choices,
                             const QString& fifo)
{
    QStringList out{QStringLiteral("--capture"), QStringLiteral("--extcap-interface"), interfaceName,
                    QStringLiteral("--fifo"), fifo};
    for (const Arg& a : args) {
        // An option without a choice is left out of the command line, leaving the program to apply
        // its own default.
        if (!choices.contains(a.call))
            continue;
        const QString v = choices.value(a.call);
        // A flag is passed by its call alone: "--verbose" with "true" adds "--verbose", and with
        // "false" adds nothing. A Boolean option takes the other path and is passed with its
        // value.
        if (a.type == ArgType::BoolFlag) {
            if (isTrue(v))
                out << a.call;
            continue;
        }
        if (v.isEmpty())
            continue;
        // Call and value are separate list entries, so a value with spaces stays one argument
        // without quoting when the list is given to QProcess.
        out << a.call << v;
    }
    return out;
}

}  // namespace extcap
