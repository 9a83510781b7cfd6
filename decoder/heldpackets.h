// The packets a decoder holds back until the 1-byte packet that ends their transaction.
#pragma once

#include "usbrecords.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

// Oldest first, in a ring of slots of the largest packet each, made at the first packet held and
// reused from then on: holding a packet back is one copy of its bytes, with no allocation. The
// decoder releases them long before the ring is full; a full ring doubles.
class HeldPackets
{
public:
    struct Packet {
        uint64_t timestamp;
        uint32_t position;  // in the packet store, kNoPosition when in none
        uint32_t length;
        uint8_t bytes[kMaxPacketBytes];
    };
    // What one held packet counts for: its slot's header and its bytes.
    static constexpr uint64_t footprint(uint32_t length) { return offsetof(Packet, bytes) + length; }

    bool empty() const { return count == 0; }
    size_t size() const { return count; }
    const Packet& front() const { return ring[head]; }

    // Keeps a copy of length bytes (at most kMaxPacketBytes).
    void push(const uint8_t* bytes, uint32_t length, uint64_t timestamp, uint32_t position)
    {
        if (count == capacity)
            grow();
        Packet& p = ring[(head + count) & (capacity - 1)];
        p.timestamp = timestamp;
        p.position = position;
        p.length = length < uint32_t(kMaxPacketBytes) ? length : uint32_t(kMaxPacketBytes);
        if (p.length > 0)
            std::memcpy(p.bytes, bytes, p.length);
        ++count;
    }
    // Drops the oldest. Its bytes stay readable through a reference taken before, until the
    // next push.
    void pop()
    {
        head = (head + 1) & (capacity - 1);
        --count;
    }
    void clear() { head = count = 0; }

private:
    void grow()
    {
        const size_t bigger = capacity ? capacity * 2 : 8;
        std::unique_ptr<Packet[]> next(new Packet[bigger]);
        for (size_t i = 0; i < count; ++i) {
            const Packet& p = ring[(head + i) & (capacity - 1)];
            std::memcpy(&next[i], &p, footprint(p.length));
        }
        ring = std::move(next);
        capacity = bigger;
        head = 0;
    }

    std::unique_ptr<Packet[]> ring;
    size_t capacity = 0;  // a power of two
    size_t head = 0;
    size_t count = 0;
};
