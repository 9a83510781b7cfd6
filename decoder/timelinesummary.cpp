// The timeline's summary: lanes of packets in levels of time buckets, each level a compact stream.
#include "timelinesummary.h"

#include "usbrecords.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr int kLaneKeys = 128 * 16 * 2 + 2;  // address, endpoint, direction; SOF; other
constexpr int kSofKey = kLaneKeys - 2;
constexpr int kOtherKey = kLaneKeys - 1;
constexpr uint32_t kNoPosition = 0xFFFFFFFFu;
// Longest entry: three varints of up to ten bytes, four of up to five, the problem byte.
constexpr uint32_t kMaxEntryBytes = 56;
constexpr uint32_t kFirstChunkBytes = 256;
constexpr uint32_t kLargestChunkBytes = 16384;

inline void putVarint(uint8_t*& p, uint64_t v)
{
    while (v >= 0x80) {
        *p++ = uint8_t(v) | 0x80;
        v >>= 7;
    }
    *p++ = uint8_t(v);
}

inline uint64_t getVarint(const uint8_t*& p)
{
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
        const uint8_t b = *p++;
        v |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80))
            return v;
    }
}

inline uint64_t zigzag(int64_t v)
{
    return (uint64_t(v) << 1) ^ uint64_t(v >> 63);
}
inline int64_t unzigzag(uint64_t v)
{
    return int64_t(v >> 1) ^ -int64_t(v & 1);
}

}  // namespace

// One level of one lane: the closed buckets as a stream of entries in chunks that never move,
// and the open bucket still filling. An entry is varints: the bucket delta shifted left by two
// with two flags (bit 1: the bytes are three a packet, as SOFs and other tokens have, and are
// left out; bit 0: problems follow), packets - 1, the bytes, the problems (a byte saying which
// of NAKs, fails and bad CRCs follow, then those), and on level 0 the position delta of the
// bucket's first packet.
struct TimelineSummary::Level {
    struct Chunk {
        std::unique_ptr<uint8_t[]> data;
        uint32_t capacity = 0;
        uint32_t used = 0;
        uint64_t firstBucket = 0;
        uint32_t firstPosition = 0;
    };
    std::vector<Chunk> chunks;
    uint64_t lastBucket = 0;  // of the last entry written
    uint32_t lastPosition = 0;
    bool open = false;
    uint64_t openBucket = 0;
    TimelineCounts openCounts;
    uint32_t openPosition = kNoPosition;

    void write(bool withPosition)
    {
        if (chunks.empty() || chunks.back().used + kMaxEntryBytes > chunks.back().capacity) {
            Chunk c;
            c.capacity = std::min(kLargestChunkBytes, kFirstChunkBytes << std::min<size_t>(chunks.size(), 8));
            c.data.reset(new uint8_t[c.capacity]);
            c.firstBucket = openBucket;
            c.firstPosition = openPosition;
            chunks.push_back(std::move(c));
            lastBucket = openBucket;
            lastPosition = openPosition;
        }
        Chunk& c = chunks.back();
        uint8_t* p = c.data.get() + c.used;
        const unsigned which = (openCounts.naks ? 1 : 0) | (openCounts.fails ? 2 : 0) | (openCounts.crcs ? 4 : 0);
        const bool tokens = openCounts.bytes == 3 * uint64_t(openCounts.packets);
        putVarint(p, (openBucket - lastBucket) << 2 | (tokens ? 2 : 0) | (which ? 1 : 0));
        putVarint(p, openCounts.packets - 1);
        if (!tokens)
            putVarint(p, openCounts.bytes);
        if (which) {
            *p++ = uint8_t(which);
            if (which & 1)
                putVarint(p, openCounts.naks);
            if (which & 2)
                putVarint(p, openCounts.fails);
            if (which & 4)
                putVarint(p, openCounts.crcs);
        }
        if (withPosition)
            putVarint(p, zigzag(int64_t(openPosition) - int64_t(lastPosition)));
        c.used = uint32_t(p - c.data.get());
        lastBucket = openBucket;
        lastPosition = openPosition;
    }

    // Calls f(bucket, counts, position) for every written entry from the chunk that may hold
    // bucket `from` on, while f returns true.
    template <typename F>
    void scan(uint64_t from, bool withPosition, F f) const
    {
        auto it = std::upper_bound(chunks.begin(), chunks.end(), from,
                                   [](uint64_t b, const Chunk& c) { return b < c.firstBucket; });
        if (it != chunks.begin())
            --it;
        for (; it != chunks.end(); ++it) {
            const uint8_t* p = it->data.get();
            const uint8_t* end = p + it->used;
            uint64_t bucket = it->firstBucket;
            uint32_t position = it->firstPosition;
            while (p < end) {
                const uint64_t head = getVarint(p);
                bucket += head >> 2;
                TimelineCounts c;
                c.packets = uint32_t(getVarint(p) + 1);
                c.bytes = head & 2 ? 3 * uint64_t(c.packets) : getVarint(p);
                if (head & 1) {
                    const uint8_t which = *p++;
                    if (which & 1)
                        c.naks = uint32_t(getVarint(p));
                    if (which & 2)
                        c.fails = uint32_t(getVarint(p));
                    if (which & 4)
                        c.crcs = uint32_t(getVarint(p));
                }
                if (withPosition)
                    position = uint32_t(int64_t(position) + unzigzag(getVarint(p)));
                if (!f(bucket, c, position))
                    return;
            }
        }
    }

    size_t bytesHeld() const
    {
        size_t n = chunks.capacity() * sizeof(Chunk);
        for (const Chunk& c : chunks)
            n += c.capacity;
        return n;
    }
};

struct TimelineSummary::Lane {
    TimelineLane info;
    Level levels[kLevels];

    // Adds a bucket's sums to level l; a bucket closed there goes on to the level above.
    void add(int l, uint64_t bucket, TimelineCounts c, uint32_t position)
    {
        for (;;) {
            Level& level = levels[l];
            if (level.open && level.openBucket == bucket) {
                level.openCounts += c;
                return;
            }
            if (!level.open) {
                level.open = true;
                level.openBucket = bucket;
                level.openCounts = c;
                level.openPosition = position;
                return;
            }
            // The closed bucket's sums go up first; then this level starts its new bucket.
            level.write(l == 0);
            const uint64_t closed = level.openBucket;
            const TimelineCounts closedCounts = level.openCounts;
            const uint32_t closedPosition = level.openPosition;
            level.openBucket = bucket;
            level.openCounts = c;
            level.openPosition = position;
            if (l + 1 == kLevels)
                return;
            ++l;
            bucket = closed >> (shiftOf(l) - shiftOf(l - 1));
            // The level above gets the closed bucket only; the new one stays open below.
            c = closedCounts;
            position = closedPosition;
        }
    }
};

std::string TimelineLane::label() const
{
    char text[32];
    switch (kind) {
    case Sof: return "SOF";
    case Other: return "Other";
    case Endpoint: break;
    }
    if (endpoint == 0)
        std::snprintf(text, sizeof text, "%u.0", unsigned(address));
    else
        std::snprintf(text, sizeof text, "%u.%u %s", unsigned(address), unsigned(endpoint), in ? "IN" : "OUT");
    return text;
}

uint32_t TimelineLane::order() const
{
    if (kind == Sof)
        return 0x100000;
    if (kind == Other)
        return 0x100001;
    return uint32_t(address) << 8 | uint32_t(endpoint) << 1 | (in ? 0 : 1);
}

TimelineSummary::TimelineSummary() : laneIndex(kLaneKeys, int16_t(-1)) {}

TimelineSummary::~TimelineSummary() = default;

void TimelineSummary::clear()
{
    std::vector<std::unique_ptr<Lane>>().swap(lanes);
    std::fill(laneIndex.begin(), laneIndex.end(), int16_t(-1));
    packetCount = 0;
    first = last = 0;
    lastSof = 0;
    sofSeen = false;
    shortSofGaps = longSofGaps = 0;
}

int TimelineSummary::laneKey(const PacketFacts& f)
{
    if (f.pid == Pid::SOF && f.kind == PacketFacts::Token)
        return kSofKey;
    if (f.address == PacketFacts::kNone || f.endpoint == PacketFacts::kNone || f.address > 127 || f.endpoint > 15)
        return kOtherKey;
    // Endpoint 0 carries control transfers both ways: one lane.
    const bool in = f.endpoint != 0 && f.tokenPid == Pid::IN;
    return (f.address * 16 + f.endpoint) * 2 + (in ? 1 : 0);
}

const TimelineLane& TimelineSummary::lane(int i) const
{
    return lanes[size_t(i)]->info;
}

int TimelineSummary::laneOf(const PacketFacts& f) const
{
    return laneIndex[size_t(laneKey(f))];
}

int TimelineSummary::laneFor(int key)
{
    int16_t& index = laneIndex[size_t(key)];
    if (index >= 0)
        return index;
    auto lane = std::make_unique<Lane>();
    TimelineLane& info = lane->info;
    if (key == kSofKey) {
        info.kind = TimelineLane::Sof;
    } else if (key == kOtherKey) {
        info.kind = TimelineLane::Other;
    } else {
        info.kind = TimelineLane::Endpoint;
        info.address = uint8_t(key / 32);
        info.endpoint = uint8_t(key / 2 % 16);
        info.in = key & 1;
    }
    index = int16_t(lanes.size());
    lanes.push_back(std::move(lane));
    return index;
}

namespace {

TimelineCounts countsOf(const PacketFacts& f)
{
    TimelineCounts c;
    c.packets = 1;
    c.bytes = f.length;
    if (f.kind == PacketFacts::Handshake) {
        c.naks = f.pid == Pid::NAK;
        c.fails = f.pid == Pid::STALL || f.pid == Pid::PRE_ERR;
    }
    c.crcs = f.crc == PacketFacts::CrcBad;
    return c;
}

}  // namespace

void TimelineSummary::add(const PacketFacts& f)
{
    add(&f, 1);
}

void TimelineSummary::add(const PacketFacts* facts, size_t count)
{
    size_t i = 0;
    while (i < count) {
        const PacketFacts& f = facts[i];
        const uint64_t t = packetCount == 0 ? f.timestamp : std::max(f.timestamp, last);
        if (packetCount == 0)
            first = t;
        last = t;
        ++packetCount;

        const int key = laneKey(f);
        Lane& lane = *lanes[size_t(laneFor(key))];
        const bool sof = lane.info.kind == TimelineLane::Sof;
        if (sof)
            noteSof(t);
        if (lane.info.total.packets == 0)
            lane.info.first = t;
        TimelineCounts c = countsOf(f);
        const uint64_t bucket = t >> kBaseShift;
        // The packets right after it of the same lane and finest bucket join its sums: one
        // bucket update for the run.
        for (++i; i < count; ++i) {
            const PacketFacts& g = facts[i];
            const uint64_t tg = std::max(g.timestamp, last);
            if (tg >> kBaseShift != bucket || laneKey(g) != key)
                break;
            last = tg;
            ++packetCount;
            if (sof)
                noteSof(tg);
            c += countsOf(g);
        }
        lane.info.last = last;
        lane.info.total += c;
        lane.add(0, bucket, c, f.position);
    }
}

void TimelineSummary::noteSof(uint64_t t)
{
    // Gaps between SOFs up to 2 ms: 125 us ones are microframes, 1 ms ones frames.
    if (sofSeen && t - lastSof <= 2000000) {
        if (t - lastSof < 500000)
            ++shortSofGaps;
        else
            ++longSofGaps;
    }
    sofSeen = true;
    lastSof = t;
}

int TimelineSummary::levelFor(double nsPerColumn)
{
    int l = 0;
    while (l + 1 < kLevels && double(bucketWidth(l + 1)) <= nsPerColumn)
        ++l;
    return l;
}

namespace {

// Adds one bucket's sums to the columns it overlaps.
void spread(uint64_t start, uint64_t width, const TimelineCounts& c, double t0, double ns, int n, TimelineColumn* out)
{
    const double x0 = (double(start) - t0) / ns;
    const double x1 = (double(start) + double(width) - t0) / ns;
    if (!(x1 > 0) || !(x0 < n))
        return;
    // Clamped before they become ints: a bucket may reach far past either end.
    const int c0 = int(std::floor(std::max(x0, 0.0)));
    const int c1 = int(std::ceil(std::min(x1, double(n)))) - 1;
    if (c0 >= c1) {
        TimelineColumn& col = out[c0];
        col.packets += c.packets;
        col.bytes += double(c.bytes);
        col.naks += c.naks;
        col.fails += c.fails;
        col.crcs += c.crcs;
        return;
    }
    const double span = x1 - x0;
    for (int i = c0; i <= c1; ++i) {
        const double share = (std::min(x1, double(i + 1)) - std::max(x0, double(i))) / span;
        TimelineColumn& col = out[i];
        col.packets += c.packets * share;
        col.bytes += double(c.bytes) * share;
        col.naks += c.naks;
        col.fails += c.fails;
        col.crcs += c.crcs;
    }
}

}  // namespace

void TimelineSummary::columns(int laneNumber, double t0, double ns, int n, TimelineColumn* out) const
{
    if (laneNumber < 0 || laneNumber >= laneCount() || n <= 0 || !(ns > 0))
        return;
    const Lane& lane = *lanes[size_t(laneNumber)];
    const int l = levelFor(ns);
    const int shift = shiftOf(l);
    const uint64_t width = bucketWidth(l);
    const double tEnd = t0 + ns * n;
    if (tEnd <= 0)
        return;
    const uint64_t b0 = t0 <= 0 ? 0 : uint64_t(t0) >> shift;
    const uint64_t b1 = tEnd >= 1.8e19 ? UINT64_MAX : uint64_t(tEnd) >> shift;
    lane.levels[l].scan(b0, l == 0, [&](uint64_t bucket, const TimelineCounts& c, uint32_t) {
        if (bucket > b1)
            return false;
        if (bucket >= b0)
            spread(bucket << shift, width, c, t0, ns, n, out);
        return true;
    });
    // What the levels up to this one hold open is not written into it yet.
    for (int below = l; below >= 0; --below) {
        const Level& level = lane.levels[below];
        if (level.open) {
            const int s = shiftOf(below);
            spread(level.openBucket << s, bucketWidth(below), level.openCounts, t0, ns, n, out);
        }
    }
}

uint32_t TimelineSummary::nearestPacket(int laneNumber, uint64_t t) const
{
    if (laneNumber < 0 || laneNumber >= laneCount())
        return kNoPosition;
    const Level& level = lanes[size_t(laneNumber)]->levels[0];
    const uint64_t target = t >> kBaseShift;
    uint64_t bestDistance = UINT64_MAX;
    uint32_t best = kNoPosition;
    auto consider = [&](uint64_t bucket, uint32_t position) {
        const uint64_t d = bucket > target ? bucket - target : target - bucket;
        if (position != kNoPosition && d < bestDistance) {
            bestDistance = d;
            best = position;
        }
    };
    level.scan(target, true, [&](uint64_t bucket, const TimelineCounts&, uint32_t position) {
        consider(bucket, position);
        return bucket < target;  // the first bucket at or after the target ends the search
    });
    if (level.open)
        consider(level.openBucket, level.openPosition);
    return best;
}

int TimelineSummary::busSpeed() const
{
    if (shortSofGaps > longSofGaps)
        return 3;
    if (longSofGaps > 0)
        return 2;
    return 0;
}

size_t TimelineSummary::bytesHeld() const
{
    size_t n = sizeof(*this) + laneIndex.capacity() * sizeof(int16_t) + lanes.capacity() * sizeof(lanes[0]);
    for (const auto& lane : lanes) {
        n += sizeof(Lane);
        for (const Level& level : lane->levels)
            n += level.bytesHeld();
    }
    return n;
}
