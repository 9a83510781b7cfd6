// The packet store a capture session shows, with the wall-clock time of the capture's start.
#pragma once

#include "packetstore.h"
#include "usbrecords.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// A store is replaced whole (Clear, Open), never emptied in place: whoever still holds the old
// one through its shared pointer keeps reading it. The lock guards only which store is current;
// reading and appending packets take no lock of it (PacketStore publishes its count itself).
// Every member may be called from any thread.
class CaptureStore
{
public:
    CaptureStore();
    CaptureStore(const CaptureStore&) = delete;
    CaptureStore& operator=(const CaptureStore&) = delete;

    // The current store; a reader that keeps the pointer may read it without any lock.
    std::shared_ptr<PacketStore> current() const;
    // Makes store (a new empty one when null) the current store and forgets the start time;
    // the old one lives on while someone holds it.
    void replace(std::shared_ptr<PacketStore> store);
    // Replaces the store by an empty one.
    void clear() { replace(nullptr); }
    // Replaces the store by one holding packets, which are moved into it (packets is left empty).
    void swap(std::vector<UsbPacket>& packets) { replace(storeOf(packets)); }
    // Appends a packet to the current store; returns its 0-based position.
    uint32_t append(const uint8_t* data, uint32_t len, uint64_t timestamp);

    // Packets and bytes (index and packet chunks) of the current store.
    uint32_t size() const;
    size_t bytesHeld() const;
    // A copy of the whole current store.
    std::vector<UsbPacket> snapshot() const;
    // Copies at most min(stored bytes, bufSize) bytes of the packet at index into buf and
    // returns how many; *len and *timestamp are 0 for an index outside the store.
    int copyPacket(int index, unsigned char* buf, int* len, unsigned long* timestamp,
                   int bufSize = kMaxPacketBytes) const;

    // Wall-clock time (nanoseconds since 1970) of the capture's start, which the stored times
    // count from: the first packet's time of an opened pcap, the start of a live capture; 0 when
    // unknown (a .zemta file). Cleared by replace().
    void setStartTime(uint64_t nanoseconds);
    uint64_t startTime() const;

    // The bus speed a capture from the capture library is opened at, as Trace Config chose it:
    // 1 low, 2 full, 3 high (full until set); the timeline's bus speed for a capture that names
    // none. Kept by replace().
    void setTraceSpeed(int speed) { traceSpeedCode.store(speed, std::memory_order_relaxed); }
    int traceSpeed() const { return traceSpeedCode.load(std::memory_order_relaxed); }

    // A store of packets, which are moved into it (packets is left empty).
    static std::shared_ptr<PacketStore> storeOf(std::vector<UsbPacket>& packets);

private:
    mutable std::mutex lock;
    std::shared_ptr<PacketStore> store;  // guarded by lock
    uint64_t start = 0;                  // guarded by lock
    std::atomic<int> traceSpeedCode{2};
};
