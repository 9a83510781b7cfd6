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
    const uint32_t index = count.load(std::memory_order_relaxed);
    if (index >= kMaxPackets)
        throw std::bad_alloc();

    Entry* entries = indexChunks[index >> kEntryShift].load(std::memory_order_relaxed);
    if (!entries) {
        entries = new Entry[kEntriesPerChunk];
        indexChunks[index >> kEntryShift].store(entries, std::memory_order_release);
        held.fetch_add(sizeof(Entry) * kEntriesPerChunk, std::memory_order_relaxed);
    }

    Entry& e = entries[index & (kEntriesPerChunk - 1)];
    e.timestamp = timestamp;
    e.length = len;
    e.claimed = claimed;
    e.chunk = 0;
    e.offset = 0;
    if (len > 0) {
        // A packet never spans two chunks; one longer than a chunk gets a chunk of its own.
        if (byteChunkCount == 0 || byteChunkCapacity - byteChunkUsed < len) {
            if (byteChunkCount >= kByteChunks)
                throw std::bad_alloc();
            byteChunkCapacity = std::max(kByteChunkSize, size_t(len));
            byteChunks[byteChunkCount].store(new uint8_t[byteChunkCapacity], std::memory_order_release);
            held.fetch_add(byteChunkCapacity, std::memory_order_relaxed);
            ++byteChunkCount;
            byteChunkUsed = 0;
        }
        uint8_t* base = byteChunks[byteChunkCount - 1].load(std::memory_order_relaxed);
        std::memcpy(base + byteChunkUsed, data, len);
        e.chunk = byteChunkCount - 1;
        e.offset = uint32_t(byteChunkUsed);
        byteChunkUsed += len;
    }
    // Everything written above is seen by a reader that sees the new count.
    count.store(index + 1, std::memory_order_release);
    return index;
}
