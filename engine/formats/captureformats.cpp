// The table of capture file formats, and the names, filters and choices made from it.
#include "captureformats.h"

#include "formatio.h"
#include "pcapngwriter.h"

#include <QFileInfo>

#include <algorithm>

namespace capturefile {

namespace {

bool pcapStart(const char* first4)
{
    // The byte order pcapMagic reports through big is not needed to tell the format, so it is
    // dropped here.
    bool big = false;
    return io::pcapMagic(first4, &big) != io::PcapMagic::None;
}

bool pcapngStart(const char* first4)
{
    return io::isPcapngStart(first4);
}

// Fits writeZemta to the table's writer signature; the start time is dropped, so it has no effect
// on a file saved in this format.
Result zemtaWriter(const QString& path, const PacketSource& packets, uint64_t /*startTime*/)
{
    return writeZemta(path, packets);
}

Result pcapWriter(const QString& path, const PacketSource& packets, uint64_t startTime)
{
    return writePcap(path, packets, startTime);
}

Result pcapngWriter(const QString& path, const PacketSource& packets, uint64_t startTime)
{
    return writePcapng(path, packets, startTime);
}

// Joins the extensions as a dialog filter wants them: {"pcap", "pcapng"} gives "*.pcap *.pcapng".
QString patterns(const QStringList& extensions)
{
    QStringList out;
    for (const QString& e : extensions)
        out << QStringLiteral("*.") + e;
    return out.join(QLatin1Char(' '));
}

// Each Open group's label with the extensions of its formats, in the table's order.
std::vector<std::pair<QString, QStringList>> openGroups()
{
    std::vector<std::pair<QString, QStringList>> groups;
    for (const FileFormat& f : fileFormats()) {
        // A linear search over a vector keeps the groups in order of first appearance, which a
        // sorted map would lose.
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == f.openLabel; });
        // The insertion may move the vector's elements, so the iterator is taken anew from insert
        // before it is used below.
        if (it == groups.end())
            it = groups.insert(groups.end(), {f.openLabel, {}});
        it->second << f.extensions;
    }
    return groups;
}

QString openFilter(const QString& label, const QStringList& extensions)
{
    return QStringLiteral("%1 (%2)").arg(label, patterns(extensions));
}

}  // namespace

const std::vector<FileFormat>& fileFormats()
{
    // Built on the first call and kept from then on, so the pointers and references the lookups
    // return outlive the call. The order matters: the first entry is the fallback, and the first
    // of several entries with one openLabel stands for their group.
    static const std::vector<FileFormat> table{
        {Format::Zemta,
         QStringLiteral("zemta"),
         {QStringLiteral("zemta")},
         QStringLiteral("usb data file"),
         QStringLiteral("usb data file"),
         QStringLiteral("usb data file (.zemta)"),
         nullptr,
         io::readZemta,
         zemtaWriter},
        {Format::Pcap,
         QStringLiteral("pcap"),
         {QStringLiteral("pcap")},
         QStringLiteral("pcap capture"),
         QStringLiteral("pcap capture"),
         QStringLiteral("pcap"),
         pcapStart,
         io::readPcap,
         pcapWriter},
        {Format::Pcapng,
         QStringLiteral("pcapng"),
         {QStringLiteral("pcapng")},
         QStringLiteral("pcapng capture"),
         QStringLiteral("pcap capture"),
         QStringLiteral("pcapng"),
         pcapngStart,
         io::readPcapng,
         pcapngWriter},
    };
    return table;
}

const FileFormat& fileFormat(Format id)
{
    for (const FileFormat& f : fileFormats())
        if (f.id == id)
            return f;
    return fileFormats().front();
}

const FileFormat* formatOfName(const QString& path)
{
    // Only the part after the last dot counts: "a.PCAP" gives "pcap", while "a.pcap.gz" gives "gz"
    // and matches nothing. As the suffix is lowered, the table's extensions must be in lower case.
    const QString suffix = QFileInfo(path).suffix().toLower();
    for (const FileFormat& f : fileFormats())
        if (f.extensions.contains(suffix))
            return &f;
    return nullptr;
}

const FileFormat* formatOfStart(const char* first4)
{
    for (const FileFormat& f : fileFormats())
        if (f.recognises && f.recognises(first4))
            return &f;
    return nullptr;
}

const FileFormat& formatToRead(const char* first, qint64 n, const QString& path)
{
    // The recognisers take four bytes, so a shorter start goes straight to the name. Content wins
    // over the name: a pcapng file called "a.pcap" is read as pcapng.
    if (n >= 4)
        if (const FileFormat* f = formatOfStart(first))
            return *f;
    if (const FileFormat* f = formatOfName(path))
        return *f;
    return fileFormats().front();
}

Format formatForName(const QString& path)
{
    const FileFormat* f = formatOfName(path);
    return (f ? *f : fileFormats().front()).id;
}

QStringList openFilters()
{
    QStringList all;
    QStringList filters;
    for (const auto& group : openGroups()) {
        all << group.second;
        filters << openFilter(group.first, group.second);
    }
    // Put in front only after the loop, when all holds the extensions of every group.
    filters.prepend(openFilter(QStringLiteral("All captures"), all));
    filters << QStringLiteral("All files (*)");
    return filters;
}

QString saveFilter(const FileFormat& format)
{
    return QStringLiteral("%1 (%2)").arg(format.saveLabel, patterns(format.extensions));
}

QStringList saveFilters()
{
    QStringList filters;
    for (const FileFormat& f : fileFormats())
        filters << saveFilter(f);
    return filters;
}

const FileFormat* formatOfFilter(const QString& filter)
{
    // Whole filter texts are compared, as labels alone are ambiguous: "pcap capture (*.pcap)" is
    // Save's filter, "pcap capture (*.pcap *.pcapng)" is Open's group, which yields pcap, its
    // first entry. A change to how either text is built must keep both sides going through
    // saveFilter and openFilter.
    for (const FileFormat& f : fileFormats())
        if (saveFilter(f) == filter)
            return &f;
    for (const auto& group : openGroups())
        if (openFilter(group.first, group.second) == filter)
            for (const FileFormat& f : fileFormats())
                if (f.openLabel == group.first)
                    return &f;
    return nullptr;
}

QString withExtension(const QString& path, const QString& filter)
{
    // A known extension stays even if the filter names another format; "a.txt" with the pcapng
    // filter becomes "a.txt.pcapng".
    if (formatOfName(path))
        return path;
    const FileFormat* f = formatOfFilter(filter);
    return path + QLatin1Char('.') + (f ? *f : fileFormats().front()).extensions.front();
}

QString extensionList()
{
    QStringList all;
    for (const FileFormat& f : fileFormats())
        for (const QString& e : f.extensions)
            all << QLatin1Char('.') + e;
    // Taken off first so that " or " precedes it; with a single extension nothing is left to join
    // and it stands alone. takeLast needs a list that is not empty, so the table must hold at
    // least one extension.
    const QString last = all.takeLast();
    return all.isEmpty() ? last : all.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
}

}  // namespace capturefile
