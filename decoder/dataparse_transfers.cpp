// Transfer tracking: start, completion and end of transfers, control data, descriptor walk.
#include "dataparse.h"
#include "tracelog.h"
#include "classregistry.h"
#include "controltransfer.h"
#include "descriptorstage.h"
#include "parseresult.h"

#include <QtGlobal>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Collection appends a packet's payload at a 16-bit offset.
static_assert(dataParse::kControlDataSize >= 0xFFFF + kMaxPacketBytes, "controlData holds any collection");
static_assert(dataParse::kMaxTransferData == controltransfer::kMaxKept, "one cap on what a transfer keeps");

// A data packet released by one of these handshakes was refused by its receiver.
bool refusedBy(uint8_t pid)
{
    return pid == Pid::NAK || pid == Pid::STALL || pid == Pid::PRE_ERR;
}

}  // namespace

bool dataParse::walksDescriptorType(uint8_t type)
{
    // The standard descriptor types lie below 0x20 (the interface association, device
    // qualifier and BOS descriptors among them); the class types are those a class decoder
    // sends in a chain. Others (a HID report descriptor has items, not descriptors) are not.
    return type < 0x20 || classregistry::isChainType(type);
}

void dataParse::setTransferStage(uint8_t stage)
{
    transferHead.stage = stage;
    transfer.stage = stage;
}

int dataParse::findTransfer(uint8_t address, uint8_t endpoint, bool control, uint8_t direction) const
{
    for (size_t i = 0; i < transfers.size(); ++i) {
        const TransferHead& h = transfers[i].head;
        if (h.address != address || h.endpoint != endpoint)
            continue;
        if (control ? h.type == TransferType::CONTROL : (h.type != TransferType::CONTROL && h.direction == direction))
            return int(i);
    }
    return -1;
}

int dataParse::transferIndex(uint32_t key) const
{
    if (key == kNoKey)
        return -1;
    for (size_t i = 0; i < transfers.size(); ++i)
        if (transfers[i].key == key)
            return int(i);
    return -1;
}

void dataParse::activate(int index)
{
    if (index == activeTransfer)
        return;
    if (OpenTransfer* a = activeOpenTransfer()) {
        a->head = transferHead;
        a->requestName = transfer.requestName;
        a->setup = setupData;
        a->expected = controlDataExpected;
        a->length = controlDataLength;
        a->data.assign(controlData.get(), controlData.get() + controlDataLength);
    }
    activeTransfer = index;
    if (OpenTransfer* t = activeOpenTransfer()) {
        transferHead = t->head;
        static_cast<TransferHead&>(transfer) = t->head;
        transfer.requestName = t->requestName;
        setupData = t->setup;
        controlDataExpected = t->expected;
        controlDataLength = t->length;
        if (!t->data.empty())
            std::memcpy(controlData.get(), t->data.data(), t->data.size());
        std::vector<uint8_t>().swap(t->data);
    } else {
        setTransferStage(TransferStage::Idle);
    }
}

unsigned char dataParse::attachTransfer()
{
    const uint8_t address = cur.address, endpoint = cur.endpoint;
    int t = findTransfer(address, endpoint, true, 0);
    unsigned char r = 0;
    if (cur.tokenPid == Pid::SETUP) {
        // A SETUP starts a control transfer and ends only the one open on its own endpoint;
        // the complete split of a SETUP goes on in the transfer its start split began.
        if (!(cur.split && cur.completeSplit && t >= 0)) {
            if (t >= 0) {
                const OpenTransfer& old = transfers[size_t(t)];
                const uint8_t stage = t == activeTransfer ? transferHead.stage : old.head.stage;
                (void)stage;
                r |= endTransfer(t, old.lastIndex, TransferResult::ByStage);
            }
            return r | startTransfer(TransferType::CONTROL, 0, transferHead.maxPacketSize);
        }
    } else if (t < 0) {
        const uint8_t direction = cur.tokenPid == Pid::IN ? 8 : 0;
        t = findTransfer(address, endpoint, false, direction);
        if (t < 0) {
            PointInfo point;
            if (getPointInfo(address, endpoint, direction, &point) && point.type != TransferType::CONTROL)
                return startTransfer(point.type, direction, point.maxPacketSize);
            cur.transferKey = kNoKey;
            activate(-1);
            return 0;
        }
    }
    cur.transferKey = transfers[size_t(t)].key;
    activate(t);
    return r;
}

unsigned char dataParse::startTransfer(uint8_t type, uint8_t direction, int maxPacketSize)
{
    activate(-1);
    OpenTransfer t;
    t.value = reusedParts();
    TransferHead& head = t.head;
    head = transferHead;
    head.type = type;
    head.address = cur.address;
    head.endpoint = cur.endpoint;
    head.direction = direction;
    head.maxPacketSize = maxPacketSize;
    head.interval = cur.interval;
    head.timestamp = cur.timestamp;
    head.startIndex = cur.startIndex;
    head.endIndex = 0;
    head.stage = TransferStage::Running;
    t.lastIndex = cur.startIndex;
    transfers.push_back(std::move(t));
    activate(int(transfers.size()) - 1);
    // Everything but the transaction's data bytes, which nothing reads past their length (0).
    static_cast<TransactionHead&>(transfer.transaction) = {};
    transfer.transaction.token = {};
    transfer.transaction.data.info = {};
    transfer.transaction.data.pid = 0;
    transfer.transaction.data.crc16 = 0;
    transfer.transaction.handShake = {};
    transfer.requestName = nullptr;
    static_cast<TransferHead&>(transfer) = transferHead;
    setupData = {};
    controlDataExpected = 0;
    controlDataLength = 0;

    transferStartPosition = cur.startPosition;
    const uint8_t endpointAddress = type == TransferType::CONTROL ? 0 : uint8_t(cur.endpoint | (direction ? 0x80 : 0));
    devices.transferStarted(cur.address, endpointAddress, head.startIndex);
    startTransferToTable(transferHead);
    OpenTransfer& open = transfers.back();
    open.key = emitter.last();
    const RowPart start = {open.key, uint8_t(RowQueueId::TransferInfo), 1};
    treeAdd(ViewOp::Open, open.key, kNoKey, &start, 1);
    cur.transferKey = open.key;
    trackFlags |= TrackFlag::TransferOpen;
    return ParseResult::TransferOpened;
}

unsigned char dataParse::endTransfer(int index, uint32_t endIndex, uint8_t result)
{
    activate(index);
    transfer.endIndex = endIndex;
    transferHead.endIndex = endIndex;
    endTransferToTable(transferHead, result);
    OpenTransfer& t = transfers[size_t(index)];
    // Its range widens the first line, then its value line with its result; closed.
    const uint32_t end = emitter.last();
    t.value.push_back(RowPart{end, uint8_t(RowQueueId::TransferEndValue), 0});
    t.value.front().newRow = 1;
    t.value.insert(t.value.begin(), RowPart{end, uint8_t(RowQueueId::TransferEndInfo), 0});
    treeAdd(ViewOp::Line, t.key, kNoKey, t.value.data(), uint32_t(t.value.size()), true);
    setTransferStage(TransferStage::Idle);
    activeTransfer = -1;
    recycle(t.value);
    transfers.erase(transfers.begin() + index);
    if (transfers.empty())
        trackFlags &= ~TrackFlag::TransferOpen;
    return ParseResult::TransferClosed;
}

void dataParse::startTransferToTable(const TransferHead& t)
{
    emitter.push(records::transferStart(t.type, t.timestamp, transferStartPosition, cur.address, cur.endpoint));
}

void dataParse::endTransferToTable(const TransferHead& t, uint8_t result)
{
    emitter.push(records::transferEnd(t.startIndex, t.endIndex, t.stage, result));
}

namespace {

// Enough for the transactions and transfers open at once on a busy bus.
constexpr size_t kSpareVectors = 16;

}  // namespace

std::vector<RowPart> dataParse::reusedParts()
{
    if (spareParts.empty())
        return {};
    std::vector<RowPart> parts = std::move(spareParts.back());
    spareParts.pop_back();
    return parts;
}

void dataParse::recycle(std::vector<RowPart>& parts)
{
    if (spareParts.size() < kSpareVectors && parts.capacity() > 0) {
        parts.clear();
        spareParts.push_back(std::move(parts));
    }
}

void dataParse::addTransferValue()
{
    if (OpenTransfer* t = activeOpenTransfer())
        t->value.push_back(RowPart{emitter.last(), uint8_t(RowQueueId::TransferValue), 0});
}

void dataParse::emitSetupRequest()
{
    const SetupDataPackage s = setupData;
    const ClassCode cls = devices.requestClass(TokenField::addr(token.raw), s);
    emitter.push(records::setupRequest(s.bmRequestType, s.bRequest, TokenField::addr(token.raw),
                                       TokenField::point(token.raw), cls.pack()));
    addTransferValue();
}

void dataParse::emitCompletion(const PackageData& packet, bool onlyPacket)
{
    OpenTransfer* open = activeOpenTransfer();
    if (!open || open->completed || controlDataLength == 0 || transferHead.stage != TransferStage::Complete)
        return;
    open->completed = true;
    const bool cut = open->dropped > 0;

    const uint8_t lastToken = token.info.pid;
    const bool tokenRows =
        transferHead.type != TransferType::CONTROL && (lastToken == Pid::IN || lastToken == Pid::OUT);
    // Most transfers collect exactly the payload of the packet being decoded: the record
    // then points at that packet. Otherwise the bytes the dump shows get a copy of their own.
    const int payload = int(packet.info.length) - 3;
    const bool side = position == kNoPosition || payload != int(controlDataLength) ||
                      (!onlyPacket && std::memcmp(controlData.get(), packet.bytes + 1, size_t(payload)) != 0);
    uint32_t at = position;
    if (side) {
        at = emitter.keep(controlData.get(), std::min<uint32_t>(controlDataLength, kMaxHexDumpBytes), 0);
        publishBytes();
    }
    emitter.push(records::completion(at, side, controlDataLength, tokenRows ? lastToken : 0,
                                     TokenField::addr(token.raw), TokenField::point(token.raw), cut));
    addTransferValue();
}

namespace {

// The request of a SETUP data stage: its detail block and its transfer rows.
void decodeSetup(dataParse& p, const PackageData& packet)
{
    std::memcpy(&p.setupData, packet.bytes + 1, sizeof p.setupData);
    p.SetupDataPackageProc(&p.setupData);

    const SetupDataPackage s = p.setupData;
    const char* name = p.requestNameOf(s);
    p.transfer.requestName = *name ? name : "Unknown Request";
    p.emitSetupRequest();

    // The device table follows the standard requests that change what an address means.
    const uint8_t address = TokenField::addr(p.token.raw);
    if (((s.bmRequestType >> 5) & 3) == 0 && (s.bmRequestType & 0x1F) == 0) {
        if (s.bRequest == Request::SET_ADDRESS)
            p.devices.setAddress(address, uint8_t(s.wValue & 0x7F));
        else if (s.bRequest == Request::SET_CONFIGURATION)
            p.devices.setConfiguration(address, uint8_t(s.wValue & 0xFF));
    }
}

}  // namespace

void dataParse::transferDataProc(const PackageData& packet)
{
    // Only a data packet of a transaction of the active transfer is its data; data the
    // receiver refused is sent again, only the accepted copy belongs to the transfer.
    OpenTransfer* open = activeOpenTransfer();
    if (!open || !cur.open || cur.transferKey != open->key || refusedBy(releasedBy))
        return;

    const int payload = int(packet.info.length) - 3;
    const uint8_t lastToken = token.info.pid;
    const bool control = transferHead.type == TransferType::CONTROL;
    const bool descriptorStage = (lastToken == Pid::IN || lastToken == Pid::OUT) && control &&
                                 descriptorstage::decodesDataStage(*this, TokenField::addr(token.raw), setupData);

    controltransfer::Collecting c;
    c.control = control;
    c.afterSetup = lastToken == Pid::SETUP;
    c.stage = transferHead.stage;
    c.expected = controlDataExpected;
    c.length = controlDataLength;
    c.maxPacketSize = transferHead.maxPacketSize;
    const controltransfer::Step step = controltransfer::collect(c, payload);
    // What this packet began to collect and kept whole is its payload: nothing to compare later.
    const bool onlyPacket = c.length == 0 && step.kept == payload;
    if (step.kept > 0) {
        std::memcpy(controlData.get() + controlDataLength, packet.bytes + 1, size_t(step.kept));
        controlDataLength = uint16_t(controlDataLength + step.kept);
    }
    open->dropped += uint32_t(step.dropped);
    if (step.shortEnd && descriptorStage)
        descriptorstage::decode(*this, TokenField::addr(token.raw), setupData, controlData.get(), controlDataLength);
    const bool wasRunning = transferHead.stage == TransferStage::Running;
    if (step.stage != transferHead.stage)
        setTransferStage(step.stage);

    if (wasRunning && c.afterSetup) {
        if (controltransfer::isRequestPacket(packet.pid, packet.info.length)) {
            decodeSetup(*this, packet);
            return;
        }
        emitCompletion(packet, onlyPacket);
        return;
    }

    if (descriptorStage && step.filled)
        descriptorstage::decode(*this, TokenField::addr(token.raw), setupData, controlData.get(), controlDataLength);
    if (!control && payload > 0)
        descriptorstage::endpointPayload(*this, transferHead.address, transferHead.endpoint, transferHead.type,
                                         lastToken == Pid::IN, packet.bytes + 1, size_t(payload));
    emitCompletion(packet, onlyPacket);
}
