// The packet search: each packet's packet-view rows, formatted from its record as the view
// formats them, and the lines of the transfers and parse views' items are matched, in segments
// side by side on threads far from the window's.
#include "packetsearch.h"

#include "customtreemodel.h"
#include "itemtext.h"
#include "modelroles.h"
#include "packetstore.h"
#include "rowformat.h"
#include "usbrecords.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace packetsearch {

namespace {

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Whether text[0..n) holds what; ignoring the case of ASCII letters (what is lowered) with fold.
bool contains(const char* text, size_t n, const QByteArray& what, bool fold)
{
    const size_t m = size_t(what.size());
    if (m == 0 || m > n)
        return false;
    const std::string_view needle(what.constData(), m);
    if (!fold)
        return std::string_view(text, n).find(needle) != std::string_view::npos;
    // The places where the first character stands in either case, found by memchr.
    const char low = what[0];
    const char up = low >= 'a' && low <= 'z' ? char(low - 'a' + 'A') : low;
    const char* at = text;
    const char* const last = text + (n - m) + 1;  // one past the last place it may start
    while (at < last) {
        const auto* a = static_cast<const char*>(std::memchr(at, low, size_t(last - at)));
        const char* stop = a ? a : last;
        const auto* b = up != low ? static_cast<const char*>(std::memchr(at, up, size_t(stop - at))) : nullptr;
        const char* c = b ? b : a;
        if (!c)
            return false;
        size_t k = 1;
        while (k < m && lower(c[k]) == what[int(k)])
            ++k;
        if (k == m)
            return true;
        at = c + 1;
    }
    return false;
}

bool isAscii(const char* text, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (uint8_t(text[i]) & 0x80)
            return false;
    return true;
}

// Whether UTF-8 text holds a character that folds to an ASCII letter (KELVIN SIGN, LONG S,
// CAPITAL I WITH DOT ABOVE): beyond those, folding ASCII alone finds what the string class's
// case folding finds for an ASCII needle.
bool foldsToAscii(const std::string& text)
{
    // Their UTF-8 forms: C4 B0, C5 BF, E2 84 AA.
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    for (const char lead : {'\xC4', '\xC5', '\xE2'}) {
        for (const char* at = begin; (at = static_cast<const char*>(std::memchr(at, lead, size_t(end - at))));) {
            const auto next = [&](size_t i) { return at + i < end ? uint8_t(at[i]) : 0; };
            if ((lead == '\xC4' && next(1) == 0xB0) || (lead == '\xC5' && next(1) == 0xBF) ||
                (lead == '\xE2' && next(1) == 0x84 && next(2) == 0xAA))
                return true;
            ++at;
        }
    }
    return false;
}

// The needle in the forms the matchers compare.
struct Needle {
    Needle(const QString& text, bool caseMatters)
        : needle(text), hex(hexForm(text)), matchCase(caseMatters),
          bytes(caseMatters ? text.toUtf8() : text.toUtf8().toLower()), hexBytes(hex.toUtf8().toLower()),
          ascii(isAscii(text.toUtf8().constData(), size_t(text.toUtf8().size())))
    {}
    QString needle, hex;
    bool matchCase;
    QByteArray bytes, hexBytes;
    bool ascii;

    // Whether one view line (UTF-8) holds the needle, as lineMatches() decides on its text.
    bool holdsLine(const std::string& line) const
    {
        // Case folding beyond ASCII is the string class's.
        if (!ascii || foldsToAscii(line))
            return lineMatches(QString::fromStdString(line), needle, hex, matchCase);
        return contains(line.data(), line.size(), bytes, !matchCase) ||
               (!hexBytes.isEmpty() && contains(line.data(), line.size(), hexBytes, true));
    }
};

// Collects whether any packet-view cell of one packet holds the needle.
class Matcher : public rowformat::Sink
{
public:
    explicit Matcher(const Needle& n) : needle(n) {}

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
        if (!needle.ascii)
            return lineMatches(QString::fromUtf8(text, int(n)), needle.needle, needle.hex, needle.matchCase);
        return contains(text, n, needle.bytes, !needle.matchCase) ||
               (!needle.hexBytes.isEmpty() && contains(text, n, needle.hexBytes, true));
    }
    const Needle& needle;
};

// The packet at position i formatted from its bytes alone; lastToken is the PID of the last
// token before it, and is moved past it.
bool storedPacketHolds(const PacketStore& store, uint32_t i, uint8_t& lastToken, const Needle& needle)
{
    const PacketStore::Packet p = store.at(i);
    if (p.length == 0)
        return false;
    if (isTokenPid(p.bytes[0]))
        lastToken = p.bytes[0];
    rowformat::PacketFacts facts;
    facts.bytes = p.bytes;
    facts.length = int(std::min<uint32_t>(p.length, uint32_t(kMaxPacketBytes)));
    facts.timestamp = p.timestamp;
    facts.number = i + 1;
    facts.lastToken = lastToken;
    Matcher matcher(needle);
    rowformat::packetRows(facts, rowformat::Emit{matcher});
    return matcher.hit;
}

// One piece of the search, done by one thread.
struct Work {
    enum class Kind { Stored, Records, Items } kind;
    uint32_t from = 0, to = 0;  // positions, record numbers or top-level rows
    // Records: where the packets without a record start and the last token before them.
    uint32_t cursor = 0;
    uint8_t token = 0;
    bool last = false;  // Records: the packets after the last record are this one's
    const QAbstractItemModel* view = nullptr;
};

// Whether record id is a packet of the searched store: a packet-view row of it.
bool isStorePacket(const RowFeedData& feed, uint32_t id, const PacketStore* store)
{
    const RowRecord* r = feed.record(id);
    return r && r->kind == RecordKind::Packet && r->a != kNoPosition && !(r->f2 & RecordFlag::Side) &&
           feed.storeOf(id) == store;
}

class Search
{
public:
    Search(const Scope& s, const Needle& n, Progress& p) : scope(s), needle(n), progress(p) {}

    std::vector<Work> plan();
    void run(const Work& w, std::vector<uint32_t>& found) const;

private:
    bool cancelled() const { return progress.cancel.load(std::memory_order_relaxed); }
    void stored(uint32_t from, uint32_t to, uint8_t token, std::vector<uint32_t>& found) const;
    void records(const Work& w, std::vector<uint32_t>& found) const;
    void items(const Work& w, std::vector<uint32_t>& found) const;

    const Scope& scope;
    const Needle& needle;
    Progress& progress;
};

constexpr uint32_t kRecordSegment = 1u << 16;
constexpr uint32_t kRecordSlice = 1u << 12;  // records read under the gate at a time
constexpr uint32_t kItemSegment = 1u << 10;
constexpr uint32_t kItemSlice = 64;    // top-level items read under the gate at a time,
constexpr uint32_t kLineSlice = 4096;  // or about this many lines

std::vector<Work> Search::plan()
{
    std::vector<Work> work;
    uint64_t total = 0;
    const uint32_t count = scope.store ? std::min(scope.count, scope.store->size()) : 0;
    uint32_t base = 0, end = 0;
    if (scope.feed) {
        const FeedGate::Read hold(scope.feed->gate);
        base = scope.feed->base;
        end = base + uint32_t(scope.feed->records.size());
    }
    if (end == base) {
        if (count > 0)
            work.push_back(Work{Work::Kind::Stored, 0, count});
        total += count;
    } else {
        // Each segment of records also takes the packets without a record before each of its
        // own: it starts after the last packet of the segments before it.
        uint32_t cursor = 0;
        uint8_t token = 0;
        for (uint32_t from = base; from < end; from += std::min(kRecordSegment, end - from)) {
            Work w{Work::Kind::Records, from, from + std::min(kRecordSegment, end - from)};
            w.cursor = cursor;
            w.token = token;
            w.last = w.to == end;
            work.push_back(w);
            const FeedGate::Read hold(scope.feed->gate);
            for (uint32_t id = w.to; id-- > w.from;) {
                if (!isStorePacket(*scope.feed, id, scope.store))
                    continue;
                const RowRecord& r = *scope.feed->record(id);
                cursor = std::max(cursor, r.a + 1);
                token = r.f1;
                break;
            }
        }
        total += end - base;
    }
    for (const QAbstractItemModel* view : scope.views) {
        const auto* records = qobject_cast<const CustomTreeModel*>(view);
        uint32_t rows = 0;
        {
            std::optional<FeedGate::Read> hold;
            if (records)
                hold.emplace(records->feed()->gate);
            rows = uint32_t(view->rowCount());
        }
        for (uint32_t from = 0; from < rows; from += std::min(kItemSegment, rows - from)) {
            Work w{Work::Kind::Items, from, from + std::min(kItemSegment, rows - from)};
            w.view = view;
            work.push_back(w);
        }
        total += rows;
    }
    progress.total.store(total, std::memory_order_relaxed);
    return work;
}

void Search::run(const Work& w, std::vector<uint32_t>& found) const
{
    switch (w.kind) {
    case Work::Kind::Stored: stored(w.from, w.to, w.token, found); break;
    case Work::Kind::Records: records(w, found); break;
    case Work::Kind::Items: items(w, found); break;
    }
}

void Search::stored(uint32_t from, uint32_t to, uint8_t token, std::vector<uint32_t>& found) const
{
    for (uint32_t i = from; i < to; ++i) {
        if (((i - from) & 1023) == 1023) {
            progress.done.fetch_add(1024, std::memory_order_relaxed);
            if (cancelled())
                return;
        }
        if (storedPacketHolds(*scope.store, i, token, needle))
            found.push_back(i);
    }
    progress.done.fetch_add((to - from) & 1023, std::memory_order_relaxed);
}

void Search::records(const Work& w, std::vector<uint32_t>& found) const
{
    // The packets without a record (none, unless the decoder had not reached them or dropped
    // them) are formatted from their bytes, after the token of the record before them.
    const RowFeedData& feed = *scope.feed;
    const uint32_t count = std::min(scope.count, scope.store->size());
    uint32_t cursor = w.cursor;
    uint8_t token = w.token;
    for (uint32_t from = w.from; from < w.to && !cancelled(); from += kRecordSlice) {
        const uint32_t to = std::min(w.to, from + kRecordSlice);
        {
            const FeedGate::Read hold(feed.gate);
            const rowformat::Source src{scope.store, feed.side.get()};
            for (uint32_t id = from; id < to; ++id) {
                if (!isStorePacket(feed, id, scope.store))
                    continue;
                const RowRecord& r = *feed.record(id);
                if (r.a >= count)
                    continue;
                if (r.a > cursor)
                    stored(cursor, r.a, token, found);
                cursor = std::max(cursor, r.a + 1);
                token = r.f1;
                // Every row of the record at once; the matcher takes the packet view's.
                Matcher matcher(needle);
                rowformat::formatRows(r, src, -1, matcher);
                if (matcher.hit)
                    found.push_back(r.a);
            }
        }
        progress.done.fetch_add(to - from, std::memory_order_relaxed);
    }
    if (w.last && !cancelled() && cursor < count)
        stored(cursor, count, token, found);
}

void Search::items(const Work& w, std::vector<uint32_t>& found) const
{
    // A match stands for the first packet of the item or of the nearest item above it that
    // has one.
    const auto* records = qobject_cast<const CustomTreeModel*>(w.view);
    std::vector<std::pair<QModelIndex, int>> stack;
    std::string line;
    auto cache = std::make_unique<CustomTreeModel::LineCache>();
    for (uint32_t row = w.from; row < w.to && !cancelled();) {
        // The gate is let go between top-level items only: an index or a cached text is not
        // kept past it.
        std::optional<FeedGate::Read> hold;
        if (records)
            hold.emplace(records->feed()->gate);
        cache->clear();
        const uint32_t stop = std::min<uint32_t>({w.to, row + kItemSlice, uint32_t(w.view->rowCount())});
        const uint32_t start = row;
        uint32_t lines = 0;
        for (; row < stop && lines < kLineSlice; ++row) {
            stack.assign(1, {w.view->index(int(row), 0), -1});
            while (!stack.empty()) {
                const auto [index, above] = stack.back();
                stack.pop_back();
                const int own = index.data(ModelRole::FirstPacket).toInt();
                const int packet = own >= 0 ? own : above;
                ++lines;
                if (packet >= 0) {
                    bool hit;
                    if (records) {
                        line.clear();
                        records->appendLineText(index, line, *cache);
                        hit = needle.holdsLine(line);
                    } else {
                        hit = lineMatches(itemtext::itemLine(index), needle.needle, needle.hex, needle.matchCase);
                    }
                    if (hit)
                        found.push_back(uint32_t(packet));
                }
                for (int r = w.view->rowCount(index) - 1; r >= 0; --r)
                    stack.push_back({w.view->index(r, 0, index), packet});
            }
        }
        progress.done.fetch_add(row - start, std::memory_order_relaxed);
        if (row == start || row >= uint32_t(w.view->rowCount()))
            break;  // the view lost its rows meanwhile (a Clear)
    }
}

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

std::vector<uint32_t> find(const Scope& scope, const QString& needle, Progress& progress, bool matchCase,
                           unsigned threads)
{
    const Needle n(needle, matchCase);
    Search search(scope, n, progress);
    const std::vector<Work> work = search.plan();
    std::vector<std::vector<uint32_t>> found(work.size());
    std::atomic<size_t> next{0};
    auto take = [&] {
        for (size_t i; (i = next.fetch_add(1)) < work.size() && !progress.cancel.load(std::memory_order_relaxed);)
            search.run(work[i], found[i]);
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 0; t < std::min<size_t>(threads, work.size() > 0 ? work.size() - 1 : 0); ++t)
        helpers.emplace_back(take);
    take();
    for (std::thread& h : helpers)
        h.join();
    std::vector<uint32_t> all;
    for (const auto& f : found)
        all.insert(all.end(), f.begin(), f.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    progress.done.store(progress.total.load());
    return all;
}

std::vector<uint32_t> find(const PacketStore& store, uint32_t count, const QString& needle, Progress& progress,
                           bool matchCase)
{
    Scope scope;
    scope.store = &store;
    scope.count = count;
    return find(scope, needle, progress, matchCase, 0);
}

}  // namespace packetsearch
