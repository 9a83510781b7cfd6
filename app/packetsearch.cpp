// The packet search: each stored packet's packet-view rows are formatted as the view formats
// them and matched, far from the window's thread.
#include "packetsearch.h"

#include "packetstore.h"
#include "rowformat.h"
#include "usbrecords.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cstring>

namespace packetsearch {

namespace {

// Collects whether any packet-view cell of one packet holds the needle.
class Matcher : public rowformat::Sink
{
public:
    Matcher(const QByteArray& text, const QByteArray& hexText, bool caseMatters)
        : needle(text), hex(hexText), matchCase(caseMatters)
    {}

    void row(RowQueueId queue, const char* label, const char* value) override
    {
        if (hit || (queue != RowQueueId::RawInfo && queue != RowQueueId::RawParseInfo &&
                    queue != RowQueueId::RawValue && queue != RowQueueId::RawParseValue))
            return;
        // The key is the label up to its colours.
        const char* end = std::strchr(label, '#');
        hit = holds(label, end ? size_t(end - label) : std::strlen(label)) || holds(value, std::strlen(value));
    }

    bool hit = false;

private:
    bool holds(const char* text, size_t n) const
    {
        return contains(text, n, needle, !matchCase) || (!hex.isEmpty() && contains(text, n, hex, true));
    }
    // Case-insensitive for ASCII (which every key and nearly every value is) unless asked not to be.
    static bool contains(const char* text, size_t n, const QByteArray& what, bool fold)
    {
        if (!fold) {
            const size_t m = size_t(what.size());
            if (m == 0 || m > n)
                return false;
            for (size_t i = 0; i + m <= n; ++i)
                if (std::memcmp(text + i, what.constData(), m) == 0)
                    return true;
            return false;
        }
        const size_t m = size_t(what.size());
        if (m == 0 || m > n)
            return false;
        for (size_t i = 0; i + m <= n; ++i) {
            size_t k = 0;
            while (k < m && lower(text[i + k]) == what[int(k)])
                ++k;
            if (k == m)
                return true;
        }
        return false;
    }
    static char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

    QByteArray needle, hex;
    bool matchCase;
};

}  // namespace

QString hexForm(const QString& needle)
{
    QString digits = needle;
    digits.remove(QLatin1Char(' '));
    digits.remove(QLatin1Char(':'));
    static const QRegularExpression hex(QStringLiteral("^([0-9A-Fa-f]{2})+$"));
    if (!hex.match(digits).hasMatch())
        return QString();
    QStringList bytes;
    for (int i = 0; i < digits.size(); i += 2)
        bytes << digits.mid(i, 2).toUpper();
    return bytes.join(QLatin1Char(' '));
}

bool lineMatches(const QString& line, const QString& needle, const QString& hex, bool matchCase)
{
    return line.contains(needle, matchCase ? Qt::CaseSensitive : Qt::CaseInsensitive) ||
           (!hex.isEmpty() && line.contains(hex, Qt::CaseInsensitive));
}

std::vector<uint32_t> find(const PacketStore& store, uint32_t count, const QString& needle, Progress& progress,
                           bool matchCase)
{
    std::vector<uint32_t> found;
    const QByteArray lowered = matchCase ? needle.toUtf8() : needle.toUtf8().toLower();
    const QByteArray hex = hexForm(needle).toUtf8().toLower();
    count = std::min(count, store.size());
    uint8_t lastToken = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if ((i & 1023) == 0) {
            progress.done.store(i, std::memory_order_relaxed);
            if (progress.cancel.load(std::memory_order_relaxed))
                return found;
        }
        const PacketStore::Packet p = store.at(i);
        if (p.length == 0)
            continue;
        if (isTokenPid(p.bytes[0]))
            lastToken = p.bytes[0];
        rowformat::PacketFacts facts;
        facts.bytes = p.bytes;
        facts.length = int(std::min<uint32_t>(p.length, uint32_t(kMaxPacketBytes)));
        facts.timestamp = p.timestamp;
        facts.number = i + 1;
        facts.lastToken = lastToken;
        Matcher matcher(lowered, hex, matchCase);
        rowformat::packetRows(facts, rowformat::Emit{matcher});
        if (matcher.hit)
            found.push_back(i);
    }
    progress.done.store(count, std::memory_order_relaxed);
    return found;
}

}  // namespace packetsearch
