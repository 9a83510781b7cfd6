// The packet store: every packet of a capture, appended once and never moved.
#pragma once

#include "usbrecords.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// Index entries and packet bytes live in chunks that are allocated once and never move, so a
// reader may keep using a packet while the writer appends more. Appends are serialised by a
// writer lock; the count of complete packets is published with release order and read with
// acquire order, so any thread reads every packet below that count without a lock.
//
// A store is replaced whole (Clear, Open), never emptied in place: whoever still holds the old
// one through a shared pointer keeps reading it until it lets go.
class PacketStore
{
public:
    // One index entry (16 bytes): when the packet was seen and, packed into one word, where its
    // bytes are and how long it is. A packet that does not fit the packed form (longer than
    // kPackedLength bytes, a claimed length below its length or more than kPackedClaimedExtra
    // above it) is a wide packet: its word names its slot in the wide table, which holds the
    // fields whole.
    struct Entry {
        uint64_t timestamp;  // nanoseconds
        uint64_t where;      // packed: chunk 16 bits, offset 22, length 13, claimed - length 12, wide 1
    };
    static_assert(sizeof(Entry) == 16, "an index entry is 16 bytes");
    struct Wide {
        uint32_t chunk;   // byte chunk holding the packet
        uint32_t offset;  // first byte inside that chunk
        uint32_t length;  // bytes held
        int32_t claimed;  // length the packet's source gave (a file may claim more or less)
    };
    static constexpr uint32_t kPackedLength = (1u << 13) - 1;
    static constexpr uint32_t kPackedClaimedExtra = (1u << 12) - 1;

    // A stored packet as a reader sees it: valid as long as the store is.
    struct Packet {
        const uint8_t* bytes = nullptr;
        uint32_t length = 0;
        int32_t claimed = 0;
        uint64_t timestamp = 0;
    };

    PacketStore();
    ~PacketStore();
    PacketStore(const PacketStore&) = delete;
    PacketStore& operator=(const PacketStore&) = delete;

    // Appends a packet and returns its 0-based position. claimed is the length the packet's
    // source gave, kept as it was for writing the capture back.
    uint32_t append(const uint8_t* data, uint32_t len, uint64_t timestamp)
    {
        return append(data, len, timestamp, int32_t(len));
    }
    uint32_t append(const uint8_t* data, uint32_t len, uint64_t timestamp, int32_t claimed);
    // Appends n packets under one lock, as append() would one after another; returns the
    // position of the first. A packet's claimed length is its length.
    struct Incoming {
        const uint8_t* data;
        uint32_t length;
        uint64_t timestamp;
    };
    uint32_t appendAll(const Incoming* packets, size_t n);

    // For a writer that fills a packet's bytes in place (a file read straight into the store):
    // reserve() makes room for len bytes and returns where they go, or null when the store
    // would then hold more than limit bytes; commit() then adds the packet with the bytes
    // written there. Nothing is published in between, and only one writer may have room
    // reserved at a time. Both throw std::bad_alloc when memory or the store's size runs out.
    uint8_t* reserve(uint32_t len, size_t limit);
    uint32_t commit(uint32_t len, uint64_t timestamp, int32_t claimed);
    // What the store would hold once room for len more bytes was made.
    size_t heldAfter(uint32_t len);

    // Bytes that lie outside the store (a capture file mapped read-only) and live as long as
    // the store holds on to them.
    class ExternalBytes
    {
    public:
        virtual ~ExternalBytes() = default;
        virtual const uint8_t* data() const = 0;
        virtual size_t size() const = 0;
    };
    // For a store still empty: its packets' bytes lie in bytes, which the store keeps until it
    // is destroyed; appendExternal adds a packet naming where its bytes start inside bytes,
    // append() and reserve() still add packets with bytes of the store's own. External bytes
    // are not counted in bytesHeld(). Throws std::bad_alloc when bytes are longer than the
    // store can address (256 GiB).
    void useExternal(std::shared_ptr<const ExternalBytes> bytes);
    // False (nothing added) when the store would then hold more than limit bytes.
    bool appendExternal(const uint8_t* at, uint32_t len, uint64_t timestamp, int32_t claimed, size_t limit = SIZE_MAX);
    // The bytes given to useExternal, or null for a store holding its own.
    const ExternalBytes* external() const { return externalBytes.get(); }

    // Subtracts start from the time of every packet. Only for a store no other thread reads
    // yet (a file's times count from its first packet, known once all are read).
    void shiftTimes(uint64_t start);

    // A copy of the packets every thread may read, each with its own bytes.
    std::vector<UsbPacket> snapshot() const;

    // Number of packets every thread may read.
    uint32_t size() const { return count.load(std::memory_order_acquire); }

    // The packet at index, which must be below size().
    Packet at(uint32_t index) const
    {
        const Entry& e = entry(index);
        const uint64_t w = e.where;
        if (w & kWideBit) {
            const Wide& x = wide(uint32_t(w));
            const uint8_t* base = byteChunks[x.chunk].load(std::memory_order_acquire);
            return Packet{base + x.offset, x.length, x.claimed, e.timestamp};
        }
        const uint8_t* base = byteChunks[w & 0xFFFFu].load(std::memory_order_acquire);
        const uint32_t length = uint32_t(w >> 38) & kPackedLength;
        const uint32_t extra = uint32_t(w >> 51) & kPackedClaimedExtra;
        return Packet{base + ((w >> 16) & 0x3FFFFFu), length, int32_t(length + extra), e.timestamp};
    }
    uint64_t timestampAt(uint32_t index) const { return entry(index).timestamp; }

    // Memory the store uses: the pages of its tables, index entries and packet bytes that have
    // been written to. A chunk's pages take memory only once written (the chunks are allocated
    // untouched), so a small capture takes a few pages, not whole chunks.
    size_t bytesHeld() const { return held.load(std::memory_order_relaxed); }

    // Longest capture a store holds.
    static constexpr uint32_t kMaxPackets = 0xFFFFFFF0u;

private:
    static constexpr unsigned kEntryShift = 16;  // entries per index chunk: 65536 (1 MiB)
    static constexpr uint32_t kEntriesPerChunk = 1u << kEntryShift;
    static constexpr size_t kIndexChunks = (size_t(kMaxPackets) >> kEntryShift) + 1;
    static constexpr size_t kByteChunkSize = size_t(4) << 20;  // 4 MiB of packet bytes
    static constexpr size_t kByteChunks = 1u << 16;            // up to 256 GiB
    static constexpr uint64_t kWideBit = uint64_t(1) << 63;

    // Under writeLock: room for len more bytes (allocating chunks as needed), and the packet
    // published once its bytes are there.
    uint8_t* roomLocked(uint32_t len);
    uint32_t publishLocked(uint32_t len, uint64_t timestamp, int32_t claimed);
    // Under writeLock: the word of an index entry for a packet whose bytes start at offset in
    // chunk; one that does not fit the packed form takes the next slot of the wide table.
    uint64_t whereLocked(uint32_t chunk, uint32_t offset, uint32_t len, int32_t claimed)
    {
        if (fitsPacked(chunk, offset, len, claimed))
            return uint64_t(chunk) | uint64_t(offset) << 16 | uint64_t(len) << 38 |
                   uint64_t(uint32_t(claimed) - len) << 51;
        return wideSlotLocked(chunk, offset, len, claimed);
    }
    uint64_t wideSlotLocked(uint32_t chunk, uint32_t offset, uint32_t len, int32_t claimed);
    Entry& entryLocked(uint32_t index)
    {
        return indexChunks[index >> kEntryShift].load(std::memory_order_relaxed)[index & (kEntriesPerChunk - 1)];
    }
    // Under writeLock: what the store would hold after room for len more bytes was made.
    size_t heldAfterLocked(uint32_t len) const;
    // Under writeLock: what the store uses with packets entries, wides wide slots and, in its
    // last byte chunk (one of byteChunkCount), lastUsed bytes.
    size_t usedWith(uint32_t packets, uint32_t wides, size_t byteChunkCount, size_t lastUsed) const;
    static bool fitsPacked(uint32_t chunk, uint32_t offset, uint32_t len, int32_t claimed)
    {
        return chunk <= 0xFFFFu && offset <= 0x3FFFFFu && len <= kPackedLength && claimed >= int32_t(len) &&
               uint32_t(claimed) - len <= kPackedClaimedExtra;
    }

    const Entry& entry(uint32_t index) const
    {
        const Entry* chunk = indexChunks[index >> kEntryShift].load(std::memory_order_acquire);
        return chunk[index & (kEntriesPerChunk - 1)];
    }
    const Wide& wide(uint32_t slot) const
    {
        const Wide* chunk = wideChunks[slot >> kEntryShift].load(std::memory_order_acquire);
        return chunk[slot & (kEntriesPerChunk - 1)];
    }

    // The chunk tables, allocated zeroed and untouched (calloc), so that only their pages in
    // use take memory.
    struct FreeTable {
        void operator()(void* p) const;
    };
    std::unique_ptr<std::atomic<Entry*>[], FreeTable> indexChunks;
    std::unique_ptr<std::atomic<uint8_t*>[], FreeTable> byteChunks;
    // Made with the first wide packet, before that packet is published, so a reader that sees a
    // wide entry sees the table.
    std::unique_ptr<std::atomic<Wide*>[], FreeTable> wideChunks;
    std::atomic<uint32_t> count{0};
    std::atomic<size_t> held{0};

    // Writer side, under writeLock.
    std::mutex writeLock;
    uint32_t byteChunkCount = 0;
    size_t byteChunkUsed = 0;
    size_t byteChunkCapacity = 0;
    size_t closedChunkPages = 0;  // bytes of the written pages of the byte chunks before the last
    std::shared_ptr<const ExternalBytes> externalBytes;  // set once, before the first packet
    uint32_t externalChunks = 0;                         // the first byte chunks: windows into externalBytes
    uint32_t wideCount = 0;                              // slots of the wide table in use
};
