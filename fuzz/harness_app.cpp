// Fuzz harnesses for the viewer's command line and the find bar's packet search.
#include "harness.h"

#include "commandline.h"
#include "packetsearch.h"
#include "packetstore.h"
#include "rowformat.h"
#include "usbrecords.h"

#include <QStringList>

#include <algorithm>
#include <vector>

namespace fuzzharness {

namespace {

// The values of the packet view's rows of one packet.
struct Texts : rowformat::Sink {
    void row(RowQueueId queue, const char*, const char* value) override
    {
        if (queue == RowQueueId::RawInfo || queue == RowQueueId::RawParseInfo || queue == RowQueueId::RawValue ||
            queue == RowQueueId::RawParseValue)
            values.emplace_back(value);
    }
    std::vector<std::string> values;
};

}  // namespace

std::string runCommandline(const uint8_t* data, size_t size)
{
    // Arguments are separated by zero bytes; each is read as the program reads argv.
    QStringList arguments;
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == 0) {
            arguments << QString::fromLocal8Bit(reinterpret_cast<const char*>(data + start), int(i - start));
            start = i + 1;
        }
    }
    if (size == 0)
        arguments.clear();

    const CommandLine c = parseCommandLine(arguments);
    switch (c.action) {
    case CommandLine::Action::Error:
        if (c.text.isEmpty() || c.text.contains(QLatin1Char('\n')))
            return "an error is not one line";
        if (!c.text.endsWith(QLatin1String(" (see --help)")))
            return "an error does not point to --help";
        if (!c.file.isEmpty() || c.verbose)
            return "an error also names a file or --verbose";
        break;
    case CommandLine::Action::Help:
        if (!c.text.startsWith(QLatin1String("Usage: buslens")))
            return "the help text does not start with the usage line";
        break;
    case CommandLine::Action::Version:
        if (c.text != QStringLiteral("buslens " BUSLENS_VERSION "\n"))
            return "the version text is not the version line";
        break;
    case CommandLine::Action::Run:
        // The file opened is one of the arguments, as it was typed.
        if (!c.file.isEmpty() && !arguments.contains(c.file))
            return "the file to open is none of the arguments";
        if (!c.text.isEmpty())
            return "a run carries a text";
        break;
    }
    // The same arguments parse the same way again.
    const CommandLine again = parseCommandLine(arguments);
    if (again.action != c.action || again.file != c.file || again.verbose != c.verbose || again.text != c.text)
        return "the same arguments parsed differently";
    return {};
}

std::string runSearch(const uint8_t* data, size_t size)
{
    // A length byte and the needle (UTF-8), then packets framed as in the decoder input.
    const uint8_t* p = data;
    size_t left = size;
    auto byte = [&]() -> uint8_t {
        if (left == 0)
            return 0;
        --left;
        return *p++;
    };
    const size_t needleLength = std::min<size_t>(byte(), left);
    const QString needle = QString::fromUtf8(reinterpret_cast<const char*>(p), int(needleLength));
    p += needleLength;
    left -= needleLength;

    PacketStore store;
    std::vector<std::vector<uint8_t>> packets;
    while (left > 0) {
        size_t length = byte();
        if (length == 255)
            length = size_t(byte()) << 8 | byte();
        length = std::min(length, left);
        packets.emplace_back(p, p + length);
        store.append(p, uint32_t(length), 1000 * packets.size());
        p += length;
        left -= length;
    }

    packetsearch::Progress progress;
    const std::vector<uint32_t> found = packetsearch::find(store, store.size(), needle, progress);
    for (size_t i = 0; i < found.size(); ++i) {
        if (found[i] >= store.size())
            return "a position past the packets was found";
        if (i > 0 && found[i] <= found[i - 1])
            return "the positions found are not in order or not unique";
    }
    if (progress.done.load() != store.size())
        return "the progress does not end on the last packet";

    // The hex form is its own hex form, and the first packet is found by the start of any
    // text the packet view shows for it: the same rows the view is made of.
    const QString hex = packetsearch::hexForm(needle);
    if (!hex.isEmpty() && packetsearch::hexForm(hex) != hex)
        return "the hex form of a hex form changed";
    if (!packets.empty() && !packets[0].empty()) {
        const std::vector<uint8_t>& first = packets[0];
        const uint8_t pid = first[0];
        const bool token = pid == Pid::SETUP || pid == Pid::IN || pid == Pid::OUT || pid == Pid::PING ||
                           pid == Pid::SOF || pid == Pid::SPLIT;
        rowformat::PacketFacts facts;
        facts.bytes = first.data();
        facts.length = int(std::min<size_t>(first.size(), kMaxPacketBytes));
        facts.timestamp = 1000;
        facts.number = 1;
        facts.lastToken = token ? pid : 0;
        Texts texts;
        rowformat::packetRows(facts, rowformat::Emit{texts});
        for (const std::string& text : texts.values) {
            // Its first characters up to 8, as far as they are printable ASCII.
            size_t n = 0;
            while (n < text.size() && n < 8 && text[n] >= 0x20 && text[n] < 0x7F)
                ++n;
            const QString start = QString::fromLatin1(text.data(), int(n));
            if (start.trimmed().isEmpty())
                continue;
            packetsearch::Progress again;
            const std::vector<uint32_t> hits = packetsearch::find(store, store.size(), start, again);
            if (hits.empty() || hits.front() != 0)
                return "the first packet is not found by the start of its text \"" + start.toStdString() + "\"";
        }
    }
    return {};
}

}  // namespace fuzzharness
