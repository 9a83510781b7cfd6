// Packet store, pre-package store, endpoint table, construction and reset of a decoder.
#include "dataparse.h"

#include <algorithm>
#include <atomic>
#include <cstring>

dataParse::dataParse(QObject* parent)
    : QObject(parent),
      controlDataExpected(0),
      controlDataLength(0),
      controlData(new uint8_t[kControlDataSize]()),
      releasedBy(0),
      filterMask(0),
      filterAddr(255),
      filterEndpoint(255)
{
    resetDecodingState();
    startFeed();
    DataParse = this;
}

void dataParse::startFeed()
{
    emitter.restart();
    publishBytes();
}

namespace {

std::atomic<uint64_t> decoderBytes{0};

}  // namespace

uint64_t dataParse::DecoderBytesHeld()
{
    return decoderBytes.load(std::memory_order_relaxed);
}

void dataParse::publishBytes()
{
    const uint64_t now = heldBytes + emitter.side()->bytesHeld();
    if (now >= publishedBytes)
        decoderBytes.fetch_add(now - publishedBytes, std::memory_order_relaxed);
    else
        decoderBytes.fetch_sub(publishedBytes - now, std::memory_order_relaxed);
    publishedBytes = now;
}

dataParse::~dataParse()
{
    decoderBytes.fetch_sub(publishedBytes, std::memory_order_relaxed);
    // Never leave the global pointing at a destroyed decoder.
    if (DataParse == this)
        DataParse = nullptr;
}

// ---- packet store ----
// The store of the process's capture, for code that has no capture session at hand; a
// session made without a store of its own shows this one.

CaptureStore& dataParse::SharedCapture()
{
    static CaptureStore capture;
    return capture;
}

std::shared_ptr<PacketStore> dataParse::PackageStore()
{
    return SharedCapture().current();
}

void dataParse::PackageReplace(std::shared_ptr<PacketStore> store)
{
    SharedCapture().replace(std::move(store));
}

int dataParse::PackageSave(const unsigned char* data, int len, unsigned long timestamp)
{
    const uint32_t n = len > 0 ? uint32_t(len) : 0;
    return int(SharedCapture().append(data, n, timestamp) + 1);
}

int dataParse::PackageGetSize()
{
    return int(SharedCapture().size());
}

size_t dataParse::PackageBytesHeld()
{
    return SharedCapture().bytesHeld();
}

int dataParse::PackageGetData(int index, unsigned char* buf, int* len, unsigned long* timestamp,
                              int bufSize)
{
    const std::shared_ptr<PacketStore> store = PackageStore();
    if (index < 0 || uint32_t(index) >= store->size()) {
        *len = 0;
        *timestamp = 0;
        return 0;
    }
    const PacketStore::Packet packet = store->at(uint32_t(index));
    // A packet read from a file may claim more bytes than it carries: copy only what is
    // there and what the caller's buffer holds, and report that.
    const int n = std::max(0, std::min(int(packet.length), bufSize));
    if (n > 0)
        std::memcpy(buf, packet.bytes, size_t(n));
    *len = n;
    *timestamp = packet.timestamp;
    return n;
}

void dataParse::PackageClear()
{
    SharedCapture().clear();
}

std::shared_ptr<PacketStore> dataParse::PackageStoreOf(std::vector<UsbPacket>& packets)
{
    return CaptureStore::storeOf(packets);
}

void dataParse::PackageSwap(std::vector<UsbPacket>& packets)
{
    SharedCapture().swap(packets);
}

std::vector<UsbPacket> dataParse::PackageSnapshot()
{
    return SharedCapture().snapshot();
}

void dataParse::PackageSetStartTime(uint64_t nanoseconds)
{
    SharedCapture().setStartTime(nanoseconds);
}

uint64_t dataParse::PackageStartTime()
{
    return SharedCapture().startTime();
}

// ---- pre-package store ----

int dataParse::PrePackageSave(const unsigned char* bytes, int len, unsigned long timestamp,
                              uint32_t at)
{
    HeldPacket& held = prePackages.emplace_back();
    held.position = at;
    UsbPacket& packet = held.packet;
    packet.timestamp = timestamp;
    packet.length = len > 0 ? len : 0;
    if (packet.length > 0)
        packet.bytes.assign(bytes, bytes + packet.length);
    heldBytes += sizeof(HeldPacket) + packet.bytes.capacity();
    publishBytes();
    return int(prePackages.size());
}

int dataParse::PrePackageGetSize() const
{
    return int(prePackages.size());
}

int dataParse::PrePackageGetData(unsigned char* buf, int* len, unsigned long* timestamp)
{
    if (prePackages.empty()) {
        *len = 0;
        *timestamp = 0;
        return 0;
    }
    const UsbPacket& packet = prePackages.front().packet;
    const int n = std::min(int(packet.bytes.size()), kMaxPacketBytes);
    if (n > 0)
        std::memcpy(buf, packet.bytes.data(), size_t(n));
    *len = n;
    *timestamp = packet.timestamp;
    heldBytes -= sizeof(HeldPacket) + packet.bytes.capacity();
    prePackages.pop_front();
    publishBytes();
    return n;
}

// ---- state ----

uint32_t dataParse::get_package_count() const
{
    return lastInfo.index;
}

void dataParse::data_param_clear()
{
    resetDecodingState();
}

// Everything a replay starts again from; the stores, queues, filters and control data stay.
void dataParse::resetDecodingState()
{
    lastInfo = {};
    token = {};
    data = {};
    handShake = {};
    setupData = {};
    descriptorHead = 0;
    deviceDescriptor = {};
    configDescriptor = {};
    stringDescriptor = {};
    interfaceDescriptor = {};
    endpointDescriptor = {};
    transactionHead = {};
    transaction = {};
    std::memset(pointInfo, 0, sizeof pointInfo);
    pointInfoCount = 0;
    transferHead = {};
    transferHead.type = 0xFF;
    transfer = {};
    transfer.type = 0xFF;
    trackFlags = TrackFlag::None;
    tracker.reset();
    cur = OpenTransaction();
    parkedSplits.clear();
    transfers.clear();
    activeTransfer = -1;
}

// ---- endpoint table ----
// Keyed by (address, endpoint, direction): an IN and an OUT endpoint with the same number are
// two endpoints. When the table is full it starts over with the new entry as its only one.

int dataParse::savePointInfo(PointInfo* info)
{
    for (int i = 0; i < pointInfoCount; ++i) {
        if (pointInfo[i].address == info->address && pointInfo[i].endpoint == info->endpoint
            && pointInfo[i].direction == info->direction) {
            pointInfo[i] = *info;
            return 1;
        }
    }
    if (pointInfoCount >= 128)
        pointInfoCount = 0;
    pointInfo[pointInfoCount++] = *info;
    return 1;
}

int dataParse::getPointInfo(int address, int endpoint, PointInfo* out)
{
    for (int i = 0; i < pointInfoCount; ++i) {
        if (pointInfo[i].address == address && pointInfo[i].endpoint == endpoint) {
            *out = pointInfo[i];
            return 1;
        }
    }
    return 0;
}

int dataParse::getPointInfo(int address, int endpoint, int direction, PointInfo* out)
{
    for (int i = 0; i < pointInfoCount; ++i) {
        if (pointInfo[i].address == address && pointInfo[i].endpoint == endpoint
            && pointInfo[i].direction == direction) {
            *out = pointInfo[i];
            return 1;
        }
    }
    return 0;
}
