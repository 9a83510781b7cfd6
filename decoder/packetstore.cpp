// The packet store's chunks: index entries and packet bytes, appended and never moved.
#include "packetstore.h"

#include <algorithm>
#include <cstdlib>
#include <type_traits>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

constexpr size_t kPage = 4096;

size_t pages(size_t bytes)
{
    return (bytes + kPage - 1) / kPage * kPage;
}

template <typename T>
T* zeroedTable(size_t n)
{
    // A pointer's atomic is a plain pointer whose zero bytes are null; calloc leaves the pages
    // of a large table unmapped until written.
    static_assert(std::is_trivially_default_constructible<T>::value, "a table slot needs no constructor");
    void* p = std::calloc(n, sizeof(T));
    if (!p)
        throw std::bad_alloc();
    return static_cast<T*>(p);
}

}  // namespace

void PacketStore::FreeTable::operator()(void* p) const
{
    std::free(p);
}

PacketStore::PacketStore()
    : indexChunks(zeroedTable<std::atomic<Entry*>>(kIndexChunks)),
      byteChunks(zeroedTable<std::atomic<uint8_t*>>(kByteChunks))
{}

size_t PacketStore::usedWith(uint32_t packets, uint32_t wides, size_t chunks, size_t lastUsed) const
{
    const size_t indexChunkCount = (size_t(packets) + kEntriesPerChunk - 1) >> kEntryShift;
    const size_t full = packets >> kEntryShift;
    const size_t partial = packets & (kEntriesPerChunk - 1);
    // The windows into external bytes are not counted: they hold no bytes of the store's own.
    size_t used = pages(indexChunkCount * sizeof(void*)) + pages((chunks - externalChunks) * sizeof(void*));
    used += full * pages(sizeof(Entry) * kEntriesPerChunk) + pages(partial * sizeof(Entry));
    if (wides > 0) {
        const size_t wideChunkCount = (size_t(wides) + kEntriesPerChunk - 1) >> kEntryShift;
        used += pages(wideChunkCount * sizeof(void*)) +
                (wides >> kEntryShift) * pages(sizeof(Wide) * kEntriesPerChunk) +
                pages((wides & (kEntriesPerChunk - 1)) * sizeof(Wide));
    }
    if (chunks > externalChunks)
        used +=
            (chunks == byteChunkCount ? closedChunkPages : closedChunkPages + pages(byteChunkUsed)) + pages(lastUsed);
    return used;
}

PacketStore::~PacketStore()
{
    // Only the chunks in use: the index chunk of the next packet may have been made already.
    const size_t indexChunkCount =
        std::min(kIndexChunks, (size_t(count.load(std::memory_order_relaxed)) >> kEntryShift) + 1);
    for (size_t i = 0; i < indexChunkCount; ++i)
        delete[] indexChunks[i].load(std::memory_order_relaxed);
    for (size_t i = externalChunks; i < byteChunkCount; ++i)
        delete[] byteChunks[i].load(std::memory_order_relaxed);
    if (wideChunks) {
        for (size_t i = 0; i <= (size_t(wideCount) >> kEntryShift) && i < kIndexChunks; ++i)
            delete[] wideChunks[i].load(std::memory_order_relaxed);
    }
}

uint32_t PacketStore::append(const uint8_t* data, uint32_t len, uint64_t timestamp, int32_t claimed)
{
    std::lock_guard<std::mutex> lock(writeLock);
    uint8_t* room = roomLocked(len);
    if (len > 0)
        std::memcpy(room, data, len);
    return publishLocked(len, timestamp, claimed);
}

uint32_t PacketStore::appendAll(const Incoming* packets, size_t n)
{
    std::lock_guard<std::mutex> lock(writeLock);
    const uint32_t first = count.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i) {
        const Incoming& p = packets[i];
        uint8_t* room = roomLocked(p.length);
        if (p.length > 0)
            std::memcpy(room, p.data, p.length);
        publishLocked(p.length, p.timestamp, int32_t(p.length));
    }
    return first;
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
    const uint32_t packets = index < kMaxPackets ? index + 1 : index;
    // A packet too long for the packed form takes a wide slot too (one that is wide only for
    // its claimed length, known at commit, may pass the limit by a page of wide slots).
    const uint32_t wides = len > kPackedLength ? wideCount + 1 : wideCount;
    if (len > 0 && (byteChunkCount == 0 || byteChunkCapacity - byteChunkUsed < len))
        return usedWith(packets, wides, byteChunkCount + 1, len);
    return usedWith(packets, wides, byteChunkCount, byteChunkUsed + len);
}

void PacketStore::useExternal(std::shared_ptr<const ExternalBytes> bytes)
{
    std::lock_guard<std::mutex> lock(writeLock);
    if (count.load(std::memory_order_relaxed) != 0 || byteChunkCount != 0 || externalBytes)
        throw std::logic_error("external bytes are given to an empty store only");
    const size_t chunks = (bytes->size() + kByteChunkSize - 1) / kByteChunkSize;
    if (chunks > kByteChunks)
        throw std::bad_alloc();
    // The byte chunks become windows of kByteChunkSize into the external bytes; a packet may
    // run on past its window's end, as the bytes are contiguous.
    const uint8_t* base = bytes->data();
    for (size_t i = 0; i < chunks; ++i)
        byteChunks[i].store(const_cast<uint8_t*>(base) + i * kByteChunkSize, std::memory_order_release);
    // Bytes of the store's own (a capture appending to it) go into chunks after the windows.
    byteChunkCount = uint32_t(chunks);
    externalChunks = uint32_t(chunks);
    externalBytes = std::move(bytes);
}

bool PacketStore::appendExternal(const uint8_t* at, uint32_t len, uint64_t timestamp, int32_t claimed, size_t limit)
{
    std::lock_guard<std::mutex> lock(writeLock);
    const uint32_t index = count.load(std::memory_order_relaxed);
    const uint8_t* base = externalBytes ? externalBytes->data() : nullptr;
    if (len > 0 && (!base || at < base || size_t(at - base) + len > externalBytes->size()))
        throw std::logic_error("a packet's external bytes lie outside the store's external bytes");
    const size_t from = len > 0 ? size_t(at - base) : 0;
    const uint32_t chunk = uint32_t(from / kByteChunkSize);
    const uint32_t offset = uint32_t(from % kByteChunkSize);
    const bool packed = fitsPacked(chunk, offset, len, claimed);
    // One packed entry more changes what the store uses only when it starts a page of entries
    // (every 256th); the bytes are not the store's.
    size_t after = held.load(std::memory_order_relaxed);
    if (!packed || (index & (kPage / sizeof(Entry) - 1)) == 0)
        after = usedWith(index < kMaxPackets ? index + 1 : index, packed ? wideCount : wideCount + 1, byteChunkCount,
                         byteChunkUsed);
    if (after > limit)
        return false;
    roomLocked(0);  // the index chunk
    Entry& e = entryLocked(index);
    e.timestamp = timestamp;
    e.where = whereLocked(chunk, offset, len, claimed);
    held.store(after, std::memory_order_relaxed);
    count.store(index + 1, std::memory_order_release);
    return true;
}

uint64_t PacketStore::wideSlotLocked(uint32_t chunk, uint32_t offset, uint32_t len, int32_t claimed)
{
    // Slots are never more than packets, so a slot number fits the word's low 32 bits.
    if (!wideChunks)
        wideChunks.reset(zeroedTable<std::atomic<Wide*>>(kIndexChunks));
    const uint32_t slot = wideCount;
    std::atomic<Wide*>& table = wideChunks[slot >> kEntryShift];
    if (!table.load(std::memory_order_relaxed))
        table.store(new Wide[kEntriesPerChunk], std::memory_order_release);
    table.load(std::memory_order_relaxed)[slot & (kEntriesPerChunk - 1)] = Wide{chunk, offset, len, claimed};
    ++wideCount;
    return kWideBit | slot;
}

uint8_t* PacketStore::roomLocked(uint32_t len)
{
    const uint32_t index = count.load(std::memory_order_relaxed);
    if (index >= kMaxPackets)
        throw std::bad_alloc();
    if (!indexChunks[index >> kEntryShift].load(std::memory_order_relaxed)) {
        indexChunks[index >> kEntryShift].store(new Entry[kEntriesPerChunk], std::memory_order_release);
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
        if (byteChunkCount > 0)
            closedChunkPages += pages(byteChunkUsed);
        ++byteChunkCount;
        byteChunkUsed = 0;
    }
    return byteChunks[byteChunkCount - 1].load(std::memory_order_relaxed) + byteChunkUsed;
}

uint32_t PacketStore::publishLocked(uint32_t len, uint64_t timestamp, int32_t claimed)
{
    const uint32_t index = count.load(std::memory_order_relaxed);
    uint32_t chunk = 0;
    uint32_t offset = 0;
    if (len > 0) {
        chunk = byteChunkCount - 1;
        offset = uint32_t(byteChunkUsed);
        byteChunkUsed += len;
    }
    Entry& e = entryLocked(index);
    e.timestamp = timestamp;
    e.where = whereLocked(chunk, offset, len, claimed);
    held.store(usedWith(index + 1, wideCount, byteChunkCount, byteChunkUsed), std::memory_order_relaxed);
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
