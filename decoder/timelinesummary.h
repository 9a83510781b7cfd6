// The timeline's summary of a capture: per lane (device endpoint, SOFs, other traffic) the
// packets, bytes and problems per time bucket, kept in levels of coarser and coarser buckets so
// that any stretch of time is drawn from a few entries per pixel column, never from the packets.
#pragma once

#include "packetfacts.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Sums over one stretch of time.
struct TimelineCounts {
    uint32_t packets = 0;
    uint32_t naks = 0;   // NAK handshakes
    uint32_t fails = 0;  // STALL and ERR handshakes
    uint32_t crcs = 0;   // packets with a bad CRC5 or CRC16
    uint64_t bytes = 0;  // packet bytes, PID and CRC included

    TimelineCounts& operator+=(const TimelineCounts& o)
    {
        packets += o.packets;
        naks += o.naks;
        fails += o.fails;
        crcs += o.crcs;
        bytes += o.bytes;
        return *this;
    }
};

// One pixel column as drawn: packets and bytes are shares of the entries that overlap it (an
// entry wider than a column is spread over the columns it covers); a problem counts in every
// column its entry covers, so that it is never lost between columns.
struct TimelineColumn {
    double packets = 0;
    double bytes = 0;
    uint32_t naks = 0;
    uint32_t fails = 0;
    uint32_t crcs = 0;
};

struct TimelineLane {
    enum Kind : uint8_t { Endpoint, Sof, Other };
    Kind kind = Other;
    uint8_t address = 0;
    uint8_t endpoint = 0;
    bool in = false;  // IN endpoint (never set for endpoint 0, which is both ways)
    TimelineCounts total;
    uint64_t first = 0;  // time of its first and last packet
    uint64_t last = 0;

    // "27.1 IN", "27.1 OUT", "27.0", "SOF", "Other".
    std::string label() const;
    // Sort key: devices by address, their endpoints by number then direction, SOF and other
    // traffic after every device.
    uint32_t order() const;
};

class TimelineSummary
{
public:
    // Buckets of level 0 are 2^12 ns (4.1 us) wide, of level 1 64 times that (262 us, about
    // two microframes), of each level above 8 times the one below: 2.1 ms, 16.8 ms ... 4398 s.
    // Sparse traffic (SOFs, polls) costs an entry per packet on every level whose buckets are
    // finer than its period; the wide first step keeps those levels few.
    static constexpr int kBaseShift = 12;
    static constexpr int kFirstStep = 6;
    static constexpr int kLevelShift = 3;
    static constexpr int kLevels = 10;
    static constexpr int shiftOf(int level)
    {
        return level == 0 ? kBaseShift : kBaseShift + kFirstStep + kLevelShift * (level - 1);
    }
    static constexpr uint64_t bucketWidth(int level) { return uint64_t(1) << shiftOf(level); }

    TimelineSummary();
    ~TimelineSummary();
    TimelineSummary(const TimelineSummary&) = delete;
    TimelineSummary& operator=(const TimelineSummary&) = delete;

    // Adds one packet. A time before the latest one added counts at the latest (a capture whose
    // times run backwards keeps every packet, drawn where its predecessor was).
    void add(const PacketFacts& f);
    // Adds count packets in order, as many calls of add(f) would.
    void add(const PacketFacts* facts, size_t count);
    void clear();

    bool empty() const { return packetCount == 0; }
    uint64_t packets() const { return packetCount; }
    uint64_t firstTime() const { return first; }
    uint64_t lastTime() const { return last; }
    // Lanes in the order they were first seen.
    int laneCount() const { return int(lanes.size()); }
    const TimelineLane& lane(int i) const;
    // The lane a packet goes to; -1 when no packet of it was added.
    int laneOf(const PacketFacts& f) const;

    // The level whose buckets are the widest not wider than nsPerColumn (0 when even its
    // buckets are wider).
    static int levelFor(double nsPerColumn);
    // Adds the lane's sums over n columns of nsPerColumn each, the first starting at t0, to out.
    void columns(int lane, double t0, double nsPerColumn, int n, TimelineColumn* out) const;
    // Store position of the lane's packet nearest to time t, to within one finest bucket (the
    // first packet of the nearest bucket that has any); 0xFFFFFFFF when the lane has none with a
    // position.
    uint32_t nearestPacket(int lane, uint64_t t) const;

    // The bus speed the SOFs' spacing shows: 3 high (125 us), 2 full (1 ms), 0 not known.
    int busSpeed() const;
    // Memory held, bytes.
    size_t bytesHeld() const;

private:
    struct Level;
    struct Lane;
    int laneFor(int key);
    void noteSof(uint64_t t);
    static int laneKey(const PacketFacts& f);

    std::vector<std::unique_ptr<Lane>> lanes;
    std::vector<int16_t> laneIndex;  // by laneKey, -1 none
    uint64_t packetCount = 0;
    uint64_t first = 0, last = 0;
    uint64_t lastSof = 0;
    bool sofSeen = false;
    uint64_t shortSofGaps = 0, longSofGaps = 0;
};
