// Transfer tracking: start, completion and end of transfers, control data, descriptor walk.
#include "dataparse.h"
#include "tracelog.h"
#include "classdescriptors.h"
#include "descriptorstage.h"
#include "usbclasses.h"
#include "parseresult.h"

#include <QtGlobal>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// A SETUP data stage: PID, 8 request bytes, CRC16.
constexpr int kSetupPacketLength = 11;

// Collection appends a packet's payload at a 16-bit offset.
static_assert(dataParse::kControlDataSize >= 0xFFFF + kMaxPacketBytes, "controlData holds any collection");


// A data packet released by one of these handshakes was refused by its receiver.
bool refusedBy(uint8_t pid)
{
    return pid == Pid::NAK || pid == Pid::STALL || pid == Pid::PRE_ERR;
}


// A GET_DESCRIPTOR or SET_DESCRIPTOR whose data stage is a chain of descriptors: a standard
// one, or the hub class's GET_DESCRIPTOR of its hub descriptor.
bool isDescriptorRequest(const SetupDataPackage& s)
{
    const unsigned kind = (s.bmRequestType >> 5) & 3;
    const uint8_t type = uint8_t(s.wValue >> 8);
    if (kind == 1)
        return s.bRequest == Request::GET_DESCRIPTOR && type == classdesc::kHub;
    return kind == 0 && (s.bRequest == Request::GET_DESCRIPTOR || s.bRequest == Request::SET_DESCRIPTOR)
           && dataParse::walksDescriptorType(type);
}

}  // namespace

bool dataParse::walksDescriptorType(uint8_t type)
{
    // The standard descriptor types lie below 0x20 (the interface association, device
    // qualifier and BOS descriptors among them). Of the class descriptors, the HID, CDC
    // functional and hub descriptors are decoded; others (a HID report descriptor, 0x22, has
    // items, not descriptors) are shown as collected bytes only.
    return type < 0x20 || type == classdesc::kHid || type == classdesc::kCsInterface
           || type == classdesc::kHub;
}

void dataParse::setTransferStage(uint8_t stage)
{
    transferHead.stage = stage;
    transfer.stage = stage;
}

bool dataParse::isTransferStart(PackageToken* token)
{
    const uint8_t pid = token->info.pid;
    if (pid == Pid::SETUP)
        return true;
    return (pid == Pid::IN || pid == Pid::OUT) && transferHead.stage == TransferStage::Idle;
}

void dataParse::transferStartProc(PackageToken* token)
{
    const PackageToken t = *token;
    TransferHead head = transferHead;
    head.interval = t.info.interval;
    head.timestamp = t.info.timestamp;
    head.startIndex = t.info.index;
    head.stage = TransferStage::Running;
    head.type = 0xFF;

    bool start = false;
    if (t.info.pid == Pid::SETUP) {
        head.type = TransferType::CONTROL;
        head.direction = 0;
        head.address = TokenField::addr(t.raw);
        head.endpoint = TokenField::point(t.raw);
        start = true;
    } else if (t.info.pid == Pid::IN || t.info.pid == Pid::OUT) {
        PointInfo point;
        if (getPointInfo(TokenField::addr(t.raw), TokenField::point(t.raw), &point)) {
            head.type = point.type;
            head.address = point.address;
            head.endpoint = point.endpoint;
            head.direction = point.direction;
            head.maxPacketSize = point.maxPacketSize;
            start = true;
        }
    }

    if (start) {
        transferHead = head;
        std::memset(static_cast<void*>(&transfer), 0, sizeof transfer);
        static_cast<TransferHead&>(transfer) = transferHead;
        transferStartPosition = position;
        const uint8_t endpointAddress =
            head.type == TransferType::CONTROL ? 0 : uint8_t(head.endpoint | (head.direction ? 0x80 : 0));
        devices.transferStarted(head.address, endpointAddress, head.startIndex);
        startTransferToTable(transfer);
    } else {
        transferHead.stage = TransferStage::Idle;
        static_cast<TransferHead&>(transfer) = transferHead;
    }
    controlDataLength = 0;
}

bool dataParse::isTransferEnd(PackageInfo*)
{
    return transferHead.stage == TransferStage::Complete;
}

void dataParse::transferEndProc(PackageInfo* info)
{
    transfer.endIndex = info->index;
    endTransferToTable(transfer);
    trackFlags &= ~TrackFlag::TransferOpen;
    setTransferStage(TransferStage::Idle);
}

void dataParse::startTransferToTable(TransfersData t)
{
    RowRecord r;
    r.kind = RecordKind::TransferStart;
    r.a = uint32_t(t.timestamp);
    r.b = uint32_t(t.timestamp >> 32);
    r.c = transferStartPosition;
    r.f1 = t.type;
    if (!pushRecord(r))
        rowformat::transferStartRows(t.type, t.timestamp, textOut());
}

void dataParse::endTransferToTable(TransfersData t)
{
    RowRecord r;
    r.kind = RecordKind::TransferEnd;
    r.a = t.startIndex;
    r.b = t.endIndex;
    r.f1 = t.stage;
    if (!pushRecord(r))
        rowformat::transferEndRows(t.startIndex, t.endIndex, t.stage, textOut());
}

void dataParse::emitSetupRequest()
{
    const SetupDataPackage s = setupData;
    const int cls = devices.requestClass(TokenField::addr(token.raw), s);
    RowRecord r;
    r.kind = RecordKind::SetupRequest;
    r.a = uint32_t(TokenField::point(token.raw));
    r.b = uint32_t(cls + 1);  // the class that names the request, 0 when not known
    r.f1 = s.bmRequestType;
    r.f2 = s.bRequest;
    r.f3 = uint8_t(TokenField::addr(token.raw));
    if (!pushRecord(r))
        rowformat::setupRequestRows(s.bmRequestType, requestName(s.bmRequestType, s.bRequest, cls),
                                    TokenField::addr(token.raw), TokenField::point(token.raw), textOut());
}

void dataParse::emitCompletion(const PackageData& packet)
{
    if (controlDataLength == 0 || transferHead.stage != TransferStage::Complete)
        return;

    const uint8_t lastToken = token.info.pid;
    const bool tokenRows = transferHead.type != TransferType::CONTROL && (lastToken == Pid::IN || lastToken == Pid::OUT);
    const int address = TokenField::addr(token.raw);
    const int endpoint = TokenField::point(token.raw);
    if (!recordMode) {
        rowformat::completionRows(tokenRows ? lastToken : 0, address, endpoint, controlData.get(),
                                  controlDataLength, controlDataLength, textOut());
        return;
    }
    RowRecord r;
    r.kind = RecordKind::Completion;
    r.b = controlDataLength;
    r.c = uint32_t(endpoint);
    r.f1 = tokenRows ? lastToken : 0;
    r.f3 = uint8_t(address);
    // Most transfers collect exactly the payload of the packet being decoded: the record
    // then points at that packet. Otherwise the bytes the dump shows get a copy of their own.
    const int payload = int(packet.info.length) - 3;
    if (position != kNoPosition && payload == int(controlDataLength)
        && std::memcmp(controlData.get(), packet.bytes + 1, size_t(payload)) == 0) {
        r.a = position;
    } else {
        const uint32_t shown = std::min<uint32_t>(controlDataLength, kMaxHexDumpBytes);
        r.a = side->append(controlData.get(), shown, 0);
        r.f2 = RecordFlag::Side;
    }
    pushRecord(r);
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
    // Data the receiver refused is sent again; only the accepted copy belongs to the transfer.
    if (refusedBy(releasedBy))
        return;

    const int payload = int(packet.info.length) - 3;
    const uint8_t lastToken = token.info.pid;
    const bool control = transferHead.type == TransferType::CONTROL;
    const bool descriptorStage = (lastToken == Pid::IN || lastToken == Pid::OUT) && control
                                 && (isDescriptorRequest(setupData) || descriptorstage::isReportRequest(setupData));

    const uint16_t collectedBefore = controlDataLength;
    if (transferHead.stage == TransferStage::Running) {
        if (payload > 0) {
            // A control data stage is collected up to its wLength, bytes past it are no part of
            // it; other counts wrap at 65536, so the copy always stays inside controlData.
            size_t take = size_t(payload);
            if (control && lastToken != Pid::SETUP)
                take = std::min<size_t>(take, controlDataExpected > controlDataLength ? controlDataExpected - controlDataLength : 0);
            std::memcpy(controlData.get() + controlDataLength, packet.bytes + 1, take);
            controlDataLength = uint16_t(controlDataLength + take);
            if (!control && transferHead.maxPacketSize >= payload)
                setTransferStage(TransferStage::Complete);
        } else if (payload == 0) {
            // A device may answer shorter than asked: the zero-length packet that ends the
            // data stage is then the last chance to decode what was collected.
            if (descriptorStage && controlDataLength > 0 && controlDataLength < controlDataExpected)
                descriptorstage::decode(*this, TokenField::addr(token.raw), setupData, controlData.get(), controlDataLength);
            setTransferStage(TransferStage::Complete);
        } else if (!control) {
            setTransferStage(TransferStage::Complete);
        }

        if (lastToken == Pid::SETUP) {
            if (packet.pid == Pid::DATA0 && packet.info.length == kSetupPacketLength) {
                decodeSetup(*this, packet);
                return;
            }
            emitCompletion(packet);
            return;
        }
    }

    if (descriptorStage && payload > 0 && collectedBefore < controlDataExpected
        && controlDataLength == controlDataExpected) {
        if (controlDataExpected == 0)
            return;
        descriptorstage::decode(*this, TokenField::addr(token.raw), setupData, controlData.get(), controlDataLength);
    }
    if (!control && payload > 0 && transferHead.type == 2)
        descriptorstage::massStoragePacket(*this, transferHead.address, transferHead.endpoint,
                                           lastToken == Pid::IN, packet.bytes + 1, size_t(payload));
    if (!control && payload > 0 && transferHead.type == TransferType::INTERRUPT)
        hidfields::interruptPacket(*this, transferHead.address, transferHead.endpoint, lastToken == Pid::IN,
                                   packet.bytes + 1, size_t(payload));
    emitCompletion(packet);
}
