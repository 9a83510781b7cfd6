// Packet store, pre-package store, endpoint table, construction and reset of a decoder.
#include "dataparse.h"

#include <algorithm>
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
    DataParse = this;
}

dataParse::~dataParse()
{
    // Never leave the global pointing at a destroyed decoder.
    if (DataParse == this)
        DataParse = nullptr;
}

// ---- packet store ----
// The GUI thread (clear, open, save) and the worker thread (live store, replay) both reach the
// store; every access takes sDataMutex.

int dataParse::PackageSave(const unsigned char* data, int len, unsigned long timestamp)
{
    UsbPacket packet;
    packet.timestamp = timestamp;
    packet.length = len > 0 ? len : 0;
    if (packet.length > 0)
        packet.bytes.assign(data, data + packet.length);

    std::lock_guard<std::mutex> lock(sDataMutex);
    sData.push_back(std::move(packet));
    return int(sData.size());
}

int dataParse::PackageGetSize()
{
    std::lock_guard<std::mutex> lock(sDataMutex);
    return int(sData.size());
}

int dataParse::PackageGetData(int index, unsigned char* buf, int* len, unsigned long* timestamp,
                              int bufSize)
{
    std::lock_guard<std::mutex> lock(sDataMutex);
    if (index < 0 || size_t(index) >= sData.size()) {
        *len = 0;
        *timestamp = 0;
        return 0;
    }
    const UsbPacket& packet = sData[size_t(index)];
    // A packet read from a file may claim more bytes than it carries: copy only what is
    // there and what the caller's buffer holds, and report that.
    const int n = std::max(0, std::min(int(packet.bytes.size()), bufSize));
    if (n > 0)
        std::memcpy(buf, packet.bytes.data(), size_t(n));
    *len = n;
    *timestamp = packet.timestamp;
    return n;
}

void dataParse::PackageClear()
{
    std::vector<UsbPacket> old;
    {
        std::lock_guard<std::mutex> lock(sDataMutex);
        old.swap(sData);
    }
    // old is freed here, outside the lock.
}

void dataParse::PackageSwap(std::vector<UsbPacket>& packets)
{
    std::lock_guard<std::mutex> lock(sDataMutex);
    sData.swap(packets);
}

std::vector<UsbPacket> dataParse::PackageSnapshot()
{
    std::lock_guard<std::mutex> lock(sDataMutex);
    return sData;
}

// ---- pre-package store ----

int dataParse::PrePackageSave(const unsigned char* data, int len, unsigned long timestamp)
{
    UsbPacket& packet = prePackages.emplace_back();
    packet.timestamp = timestamp;
    packet.length = len > 0 ? len : 0;
    if (packet.length > 0)
        packet.bytes.assign(data, data + packet.length);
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
    const UsbPacket& packet = prePackages.front();
    const int n = std::min(int(packet.bytes.size()), kMaxPacketBytes);
    if (n > 0)
        std::memcpy(buf, packet.bytes.data(), size_t(n));
    *len = n;
    *timestamp = packet.timestamp;
    prePackages.pop_front();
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
}

// ---- endpoint table ----
// Keyed by (address, endpoint) only: an IN and an OUT endpoint with the same number share an
// entry. When the table is full it starts over with the new entry as its only one.

int dataParse::savePointInfo(PointInfo* info)
{
    for (int i = 0; i < pointInfoCount; ++i) {
        if (pointInfo[i].address == info->address && pointInfo[i].endpoint == info->endpoint) {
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
