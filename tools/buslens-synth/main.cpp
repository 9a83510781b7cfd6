// buslens-synth: writes a synthetic capture from the stand-in capture library's bus model.
#include "captureformats.h"
#include "processio.h"
#include "synthprofile.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

namespace {

// The %1 in the profile section is a QString::arg placeholder that usage() fills, so a literal
// percent sign followed by a digit elsewhere in this text would be taken as a placeholder too. The
// packet limit is written out by hand here and has to match kMaxPackets.
const char kUsage[] = "Usage: buslens-synth N OUT [--profile NAME] [--seed S]\n"
                      "Writes the first N packets (1 to 100000000) that the stand-in capture library's bus\n"
                      "model produces to OUT, in the format OUT's extension names (.zemta, .pcap or .pcapng).\n"
                      "The same N, profile and seed always give the same file.\n"
                      "  --profile NAME  the traffic after the device's attach and enumeration (default mixed):\n"
                      "%1"
                      "  --seed S        seed of the model's choices, 0 to 18446744073709551615 (default 1)\n"
                      "Exit status: 0 on success, 2 for a bad argument or a file that cannot be written.\n";

// Also bounds memory, since synth::generate() builds the whole capture as one vector before
// anything is written.
constexpr qulonglong kMaxPackets = 100000000;

int fail(const QString& message)
{
    return processio::toolFailure("buslens-synth", message);
}

QString usage()
{
    // The field width of -11 left-justifies each name and pads it to 11 characters, the length of
    // "fs-enum-int", so the descriptions line up. A longer profile name would need a wider field.
    QString profiles;
    for (const synth::ProfileSetting& p : synth::kProfiles)
        profiles += QStringLiteral("                    %1  %2\n")
                        .arg(QLatin1String(p.name), -11)
                        .arg(QLatin1String(p.description));
    return QString::fromLatin1(kUsage).arg(profiles);
}

}  // namespace

int main(int argc, char* argv[])
{
    processio::setUpProcess();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    int status = 0;
    // Help is answered before any argument is checked, so a bad option elsewhere on the line isn't
    // reported first.
    if (processio::answerHelp(args, usage().toLocal8Bit(), "buslens-synth", status))
        return status;

    QStringList positional;
    // The result is dereferenced later without a null check when no --profile is given, so
    // kProfiles must keep an entry named "mixed".
    const synth::ProfileSetting* profile = synth::findProfile("mixed");
    qulonglong seed = 1;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--profile") || a == QLatin1String("--seed")) {
            if (i + 1 >= args.size())
                return fail(QStringLiteral("%1 needs a value (see --help)").arg(a));
            // The next argument is taken as the value whatever it looks like: "--seed --profile"
            // fails because "--profile" isn't a number. If an option is repeated, the last one
            // wins.
            const QString& v = args[++i];
            if (a == QLatin1String("--profile")) {
                profile = synth::findProfile(v.toStdString());
                // The names in this message are typed by hand, unlike those in usage(), so a
                // change to kProfiles has to be made here as well.
                if (!profile)
                    return fail(QStringLiteral("unknown profile \"%1\" (use hs-bulk, "
                                               "fs-enum-int, nak-storm or mixed)")
                                    .arg(v));
            } else {
                bool ok = false;
                // Base 10 rules out prefixes such as 0x, and a value past the 64-bit range clears
                // ok instead of wrapping.
                seed = v.toULongLong(&ok, 10);
                if (!ok)
                    return fail(QStringLiteral("--seed takes a whole number from 0 to "
                                               "18446744073709551615, not \"%1\"")
                                    .arg(v));
            }
        } else if (a.startsWith('-') && a.size() > 1) {
            // A lone "-" is left to count as positional, while "-5" given for N is reported here
            // as an unknown option.
            return fail(QStringLiteral("unknown option %1 (see --help)").arg(a));
        } else {
            positional << a;
        }
    }
    if (positional.size() != 2)
        return fail(QStringLiteral("expected N and OUT, got %1 arguments (see --help)").arg(positional.size()));

    bool ok = false;
    const qulonglong n = positional[0].toULongLong(&ok, 10);
    if (!ok || n < 1 || n > kMaxPackets)
        return fail(QStringLiteral("N must be a number of packets from 1 to %1, not \"%2\"")
                        .arg(kMaxPackets)
                        .arg(positional[0]));
    const QString& out = positional[1];
    // Settled before generating, so a wrong extension fails at once and not after up to 100000000
    // packets have been built.
    const capturefile::FileFormat* format = capturefile::formatOfName(out);
    if (!format)
        return fail(QStringLiteral("%1: OUT must end in %2").arg(out, capturefile::extensionList()));

    // The range check on N makes the size_t cast lossless, even where size_t has 32 bits.
    const std::vector<UsbPacket> packets = synth::generate(*profile, seed, size_t(n));
    const capturefile::Result written = capturefile::writeCapture(out, packets, format->id);
    if (!written.ok())
        return fail(written.message);
    return 0;
}
