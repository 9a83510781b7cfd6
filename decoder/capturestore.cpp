// The current packet store of a capture session.
#include "capturestore.h"

#include <algorithm>
#include <cstring>

CaptureStore::CaptureStore() : store(std::make_shared<PacketStore>()) {}

std::shared_ptr<PacketStore> CaptureStore::current() const
{
    std::lock_guard<std::mutex> guard(lock);
    return store;
}

void CaptureStore::replace(std::shared_ptr<PacketStore> next)
{
    if (!next)
        next = std::make_shared<PacketStore>();
    std::shared_ptr<PacketStore> old;
    {
        std::lock_guard<std::mutex> guard(lock);
        old = std::move(store);
        store = std::move(next);
        // A new store is a new capture: its start is set by whoever filled it.
        start = 0;
    }
    // old is freed here, outside the lock, unless a reader still holds it.
}

uint32_t CaptureStore::append(const uint8_t* data, uint32_t len, uint64_t timestamp)
{
    return current()->append(data, len, timestamp);
}

uint32_t CaptureStore::size() const
{
    return current()->size();
}

size_t CaptureStore::bytesHeld() const
{
    return current()->bytesHeld();
}

std::vector<UsbPacket> CaptureStore::snapshot() const
{
    return current()->snapshot();
}

int CaptureStore::copyPacket(int index, unsigned char* buf, int* len, unsigned long* timestamp, int bufSize) const
{
    const std::shared_ptr<PacketStore> held = current();
    if (index < 0 || uint32_t(index) >= held->size()) {
        *len = 0;
        *timestamp = 0;
        return 0;
    }
    const PacketStore::Packet packet = held->at(uint32_t(index));
    // A packet read from a file may claim more bytes than it carries: copy only what is
    // there and what the caller's buffer holds, and report that.
    const int n = std::max(0, std::min(int(packet.length), bufSize));
    if (n > 0)
        std::memcpy(buf, packet.bytes, size_t(n));
    *len = n;
    *timestamp = packet.timestamp;
    return n;
}

void CaptureStore::setStartTime(uint64_t nanoseconds)
{
    std::lock_guard<std::mutex> guard(lock);
    start = nanoseconds;
}

uint64_t CaptureStore::startTime() const
{
    std::lock_guard<std::mutex> guard(lock);
    return start;
}

std::shared_ptr<PacketStore> CaptureStore::storeOf(std::vector<UsbPacket>& packets)
{
    auto made = std::make_shared<PacketStore>();
    for (UsbPacket& p : packets) {
        made->append(p.bytes.data(), uint32_t(p.bytes.size()), p.timestamp, p.length);
        std::vector<uint8_t>().swap(p.bytes);
    }
    std::vector<UsbPacket>().swap(packets);
    return made;
}
