// The packet store's chunks: index entries and packet bytes, appended and never moved.
#include "packetstore.h"

#include <algorithm>
#include <cstring>
#include <new>

PacketStore::PacketStore()
    : indexChunks(new std::atomic<Entry*>[kIndexChunks]()),
      byteChunks(new std::atomic<uint8_t*>[kByteChunks]())
{
    held.store(kIndexChunks * sizeof(void*) + kByteChunks * sizeof(void*), std::memory_order_relaxed);
}

PacketStore::~PacketStore()
{
    for (size_t i = 0; i < kIndexChunks; ++i)
        delete[] indexChunks[i].load(std::memory_order_relaxed);
    for (size_t i = 0; i < kByteChunks; ++i)
        delete[] byteChunks[i].load(std::memory_order_relaxed);
}

uint32_t PacketStore::append(const uint8_t* data, uint32_t len, uint64_t timestamp, int32_t claimed)
{
    std::lock_guard<std::mutex> lock(writeLock);
    uint8_t* room = roomLocked(len);
    if (len > 0)
        std::memcpy(room, data, len);
    return publishLocked(len, timestamp, claimed);
}

uint8_t* PacketStore::reserve(uint32_t len, size_t limit)
{
    static uint8_t noBytes;
    std::lock_guard<std::mutex> lock(writeLock);
    if (heldAfterLocked(len) > limit)
        return nullptr;
    uint8_t* room = roomLocked(len);
    return room ? room : &noBytes;
}

uint32_t PacketStore::commit(uint32_t len, uint64_t timestamp, int32_t claimed)
{
    std::lock_guard<std::mutex> lock(writeLock);
    return publishLocked(len, timestamp, claimed);
}

size_t PacketStore::heldAfter(uint32_t len)
{
    std::lock_guard<std::mutex> lock(writeLock);
    return heldAfterLocked(len);
}

size_t PacketStore::heldAfterLocked(uint32_t len) const
{
    const uint32_t index = count.load(std::memory_order_relaxed);
    size_t after = held.load(std::memory_order_relaxed);
    if (index < kMaxPackets && !indexChunks[index >> kEntryShift].load(std::memory_order_relaxed))
        after += sizeof(Entry) * kEntriesPerChunk;
    if (len > 0 && (byteChunkCount == 0 || byteChunkCapacity - byteChunkUsed < len))
        after += std::max(kByteChunkSize, size_t(len));
    return after;
}

uint8_t* PacketStore::roomLocked(uint32_t len)
{
    const uint32_t index = count.load(std::memory_order_relaxed);
    if (index >= kMaxPackets)
        throw std::bad_alloc();
    if (!indexChunks[index >> kEntryShift].load(std::memory_order_relaxed)) {
        indexChunks[index >> kEntryShift].store(new Entry[kEntriesPerChunk], std::memory_order_release);
        held.fetch_add(sizeof(Entry) * kEntriesPerChunk, std::memory_order_relaxed);
    }
    if (len == 0)
        return nullptr;
    // A packet never spans two chunks; one longer than a chunk gets a chunk of its own.
    if (byteChunkCount == 0 || byteChunkCapacity - byteChunkUsed < len) {
        if (byteChunkCount >= kByteChunks)
            throw std::bad_alloc();
        const size_t capacity = std::max(kByteChunkSize, size_t(len));
        byteChunks[byteChunkCount].store(new uint8_t[capacity], std::memory_order_release);
        byteChunkCapacity = capacity;
        held.fetch_add(capacity, std::memory_order_relaxed);
        ++byteChunkCount;
        byteChunkUsed = 0;
    }
    return byteChunks[byteChunkCount - 1].load(std::memory_order_relaxed) + byteChunkUsed;
}

uint32_t PacketStore::publishLocked(uint32_t len, uint64_t timestamp, int32_t claimed)
{
    const uint32_t index = count.load(std::memory_order_relaxed);
    Entry& e = indexChunks[index >> kEntryShift].load(std::memory_order_relaxed)[index & (kEntriesPerChunk - 1)];
    e.timestamp = timestamp;
    e.length = len;
    e.claimed = claimed;
    e.chunk = 0;
    e.offset = 0;
    if (len > 0) {
        e.chunk = byteChunkCount - 1;
        e.offset = uint32_t(byteChunkUsed);
        byteChunkUsed += len;
    }
    // Everything written above is seen by a reader that sees the new count.
    count.store(index + 1, std::memory_order_release);
    return index;
}

std::vector<UsbPacket> PacketStore::snapshot() const
{
    const uint32_t n = size();
    std::vector<UsbPacket> out(n);
    for (uint32_t i = 0; i < n; ++i) {
        const Packet p = at(i);
        out[i].timestamp = p.timestamp;
        out[i].length = p.claimed;
        out[i].bytes.assign(p.bytes, p.bytes + p.length);
    }
    return out;
}

void PacketStore::shiftTimes(uint64_t start)
{
    std::lock_guard<std::mutex> lock(writeLock);
    const uint32_t n = count.load(std::memory_order_relaxed);
    for (uint32_t base = 0; base < n; base += kEntriesPerChunk) {
        Entry* chunk = indexChunks[base >> kEntryShift].load(std::memory_order_relaxed);
        const uint32_t end = std::min<uint32_t>(kEntriesPerChunk, n - base);
        for (uint32_t i = 0; i < end; ++i)
            chunk[i].timestamp -= start;
    }
}
