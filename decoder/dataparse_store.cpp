// Construction, byte accounting and reset of a decoder, its pre-package store and endpoint table.
#include "dataparse.h"

#include <algorithm>
#include <cstring>

// Starts a decoder from a blank state and keeps count of the bytes it holds: queued packets plus
// what the emitter's side store keeps. Saving or taking a queued packet changes heldBytes by that
// packet's footprint, and publishBytes then passes just the difference to a shared atomic account,
// if one is attached. The endpoint table is a linear array that a reset empties, while the packet
// queue survives it.
dataParse::dataParse(QObject* parent)
    : QObject(parent), controlDataExpected(0), controlDataLength(0), controlData(new uint8_t[kControlDataSize]()),
      releasedBy(0), filterMask(0), filterAddr(255), filterEndpoint(255)
{
    resetDecodingState();
    startFeed(1);
}

void dataParse::startFeed(uint64_t feed)
{
    emitter.restart(feed);
    publishBytes();
}

void dataParse::accountBytesTo(std::atomic<uint64_t>* account)
{
    // The old account loses exactly this decoder's share before the pointer changes, so the total
    // moves whole to the new one.
    if (byteAccount)
        byteAccount->fetch_sub(publishedBytes, std::memory_order_relaxed);
    byteAccount = account;
    if (byteAccount)
        byteAccount->fetch_add(publishedBytes, std::memory_order_relaxed);
}

void dataParse::publishBytes()
{
    const uint64_t now = heldBytes + emitter.side()->bytesHeld();
    if (byteAccount) {
        // The counts are unsigned, so the sign picks the operation: going from 500 to 300
        // subtracts 200.
        if (now >= publishedBytes)
            byteAccount->fetch_add(now - publishedBytes, std::memory_order_relaxed);
        else
            byteAccount->fetch_sub(publishedBytes - now, std::memory_order_relaxed);
    }
    // Kept up even without an account, so one attached later receives the full amount.
    publishedBytes = now;
}

dataParse::~dataParse()
{
    // Withdraws this decoder's share; an attached account must still exist here.
    accountBytesTo(nullptr);
}

// ---- pre-package store ----

int dataParse::PrePackageSave(const unsigned char* bytes, int len, unsigned long timestamp, uint32_t at)
{
    // A negative len is stored as 0 and an oversized one is cut to kMaxPacketBytes.
    const uint32_t length = uint32_t(std::clamp(len, 0, kMaxPacketBytes));
    prePackages.push(bytes, length, timestamp, at);
    heldBytes += HeldPackets::footprint(length);
    publishBytes();
    return int(prePackages.size());
}

int dataParse::PrePackageGetSize() const
{
    return int(prePackages.size());
}

int dataParse::PrePackageGetData(unsigned char* buf, int* len, unsigned long* timestamp)
{
    // A queued zero-length packet also returns 0, so PrePackageGetSize is what tells it from an
    // empty queue.
    if (prePackages.empty()) {
        *len = 0;
        *timestamp = 0;
        return 0;
    }
    const HeldPackets::Packet& packet = prePackages.front();
    const int n = int(packet.length);
    if (n > 0)
        std::memcpy(buf, packet.bytes, size_t(n));
    *len = n;
    *timestamp = packet.timestamp;
    // packet refers to the queue's front, so its length must be read before pop.
    heldBytes -= HeldPackets::footprint(packet.length);
    prePackages.pop();
    publishBytes();
    return n;
}

// ---- state ----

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
    // Endpoint types come from two attribute bits, 0 to 3, so 0xFF matches none of them.
    transferHead.type = 0xFF;
    transfer = {};
    transfer.type = 0xFF;
    trackFlags = TrackFlag::None;
    tracker.reset();
    cur = OpenTransaction();
    parkedSplits.clear();
    transfers.clear();
    // An index into transfers, so it must be dropped along with them.
    activeTransfer = -1;
}

// ---- endpoint table ----
// Keyed by (address, endpoint, direction): an IN and an OUT endpoint with the same number are
// two endpoints. When the table is full it starts over with the new entry as its only one.

int dataParse::savePointInfo(PointInfo* info)
{
    for (int i = 0; i < pointInfoCount; ++i) {
        if (pointInfo[i].address == info->address && pointInfo[i].endpoint == info->endpoint &&
            pointInfo[i].direction == info->direction) {
            pointInfo[i] = *info;
            return 1;
        }
    }
    if (pointInfoCount >= 128)
        pointInfoCount = 0;
    pointInfo[pointInfoCount++] = *info;
    return 1;
}

// Ignores direction: if both directions are stored, the earlier slot wins. On a miss out stays
// untouched.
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

// Direction is the endpoint address shifted right by four: 0x81 gives 8 for IN, 0x02 gives 0 for
// OUT.
int dataParse::getPointInfo(int address, int endpoint, int direction, PointInfo* out)
{
    for (int i = 0; i < pointInfoCount; ++i) {
        if (pointInfo[i].address == address && pointInfo[i].endpoint == endpoint &&
            pointInfo[i].direction == direction) {
            *out = pointInfo[i];
            return 1;
        }
    }
    return 0;
}
