// PackageParse: filtering, holding back, release, classification and transaction tracking.
#include "dataparse.h"
#include "tracelog.h"
#include "parseresult.h"
#include "textformat.h"

#include <QtGlobal>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

using namespace ParseResult;
using TrackFlag::TransactionOpen;
using TrackFlag::TransferOpen;

// Tokens and data packets wait in the pre-package store for the 1-byte packet that ends
// their transaction.
bool isHeldBack(uint8_t pid)
{
    switch (pid) {
    case Pid::IN:
    case Pid::SPLIT:
    case Pid::DATA2:
    case Pid::PING:
    case Pid::DATA0:
    case Pid::OUT:
    case Pid::MDATA:
    case Pid::SETUP:
    case Pid::DATA1: return true;
    default: return false;
    }
}

// The trace line of a packet that is neither token, data nor handshake; apart, so that the
// decoding of every other packet does not set up its 4 KiB buffer.
[[gnu::noinline, gnu::cold]] void traceUnknown(const unsigned char* p, int len)
{
    char dump[4096];
    qCDebug(lcTrace, "unknow data:%s", to_hex(p, len, dump));
}

}  // namespace

unsigned char dataParse::PackageParse(const unsigned char* p, int len, unsigned long timestamp, uint32_t at)
{
    releasedBy = 0;
    len = std::clamp(len, 0, kMaxPacketBytes);

    // Transactions without a handshake (isochronous, or never answered) are released by the
    // next SOF, oldest first; the SOF itself is decoded once the store is empty.
    if (len >= 2 && p[0] == Pid::SOF && !prePackages.empty())
        return releaseOldest(0);

    // Once per SOF (a SOF that releases held-back packets comes back), filtered or not.
    if (len >= 3 && p[0] == Pid::SOF)
        observeSof(p, len);

    // FilterPackage's own first test, here so that the common case costs no call.
    const bool nothingHidden = filterMask == 0 && filterAddr == 255 && filterEndpoint == 255 && !tracker.hideUntilToken;
    if (!nothingHidden && !FilterPackage(p, len, timestamp))
        return 0;

    // A 0-byte packet has no PID; it falls through to "unknown".
    const uint8_t pid = len > 0 ? p[0] : 0;
    if (len > 0 && isHeldBack(pid)) {
        if (releasesHeld(pid, timestamp))
            return releaseOldest(0);
        PrePackageSave(p, len, timestamp, at);
        return 0;
    }
    if (len == 1 && pid != Pid::END_MARKER && !prePackages.empty())
        return releaseOldest(pid);
    if (len > 0 && pid == Pid::END_MARKER)
        return assertTrans();
    position = at;
    return decodePacket(p, len, timestamp, 0);
}

bool dataParse::releasesHeld(uint8_t pid, unsigned long timestamp) const
{
    if (prePackages.empty())
        return false;
    if (prePackages.size() >= kMaxHeldPackets || timestamp - prePackages.front().timestamp > kMaxHeldNs)
        return true;
    // A token ends the held transaction, which had no handshake; only the token of a SPLIT
    // belongs with it.
    const bool isToken = isAddressedToken(pid) || pid == Pid::SPLIT;
    if (!isToken)
        return false;
    const bool splitsToken =
        prePackages.size() == 1 && prePackages.front().bytes[0] == Pid::SPLIT && isTransactionToken(pid);
    return !splitsToken;
}

unsigned char dataParse::PrePackageRelease()
{
    releasedBy = 0;
    if (prePackages.empty())
        return 0;
    // PassAgain says whether more are held back; even an unknown packet keeps the caller going.
    unsigned char r = releaseOldest(0) & ~PassAgain;
    if (!prePackages.empty())
        r |= PassAgain;
    return r;
}

unsigned char dataParse::releaseOldest(uint8_t by)
{
    // Decoded from its slot, which the next packet held back reuses: nothing is held back
    // while a packet is decoded.
    const HeldPackets::Packet& packet = prePackages.front();
    position = packet.position;
    heldBytes -= HeldPackets::footprint(packet.length);
    prePackages.pop();
    publishBytes();
    releasedBy = by;
    // releasedBy keeps its value after the call, so the caller can see who released it.
    return decodePacket(packet.bytes, int(packet.length), packet.timestamp, PassAgain);
}

unsigned char dataParse::decodePacket(const unsigned char* p, int len, unsigned long timestamp, unsigned char r)
{
    // As isToken, isData and isHandshake say, in one look-up.
    const PacketKind kind = len > 0 ? packetKindOf(p[0], len) : PacketKind::None;
    const uint8_t tokenPid = kind == PacketKind::Token ? p[0] : 0;
    const uint8_t dataPid = kind == PacketKind::Data ? p[0] : 0;
    const uint8_t handshakePid = kind == PacketKind::Handshake ? p[0] : 0;
    if (!tokenPid && !dataPid && !handshakePid) {
        traceUnknown(p, len);
        return 0;
    }

    PackageInfo info = lastInfo;
    info.interval = timestamp - lastInfo.timestamp;
    info.timestamp = timestamp;
    // A packet's number is its 1-based place in the packet store, whatever was filtered out
    // or not decoded before it; a packet in no store counts on from the last decoded one.
    info.index = position != kNoPosition ? position + 1 : lastInfo.index + 1;
    info.pid = p[0];
    info.length = 0;

    if (tokenPid == Pid::SOF && position != kNoPosition && tracker.state() == txn::State::Idle && !cur.open) {
        // A SOF between transactions, as nearly every SOF is: it closes nothing, ends no split
        // wait it is not part of and has no transfers-view row; only its packet record is made,
        // as the token path below would make it.
        token.info = info;
        TokenField::copy(p, len, token.raw);
        splitPending = false;
        emitter.push(records::packet(Pid::SOF, 1, position, false, info.index, Pid::SOF, 0, 0));
        lastInfo = info;
        if (!TrackFlag::has(trackFlags, TransferOpen))
            r |= TransactionHierarchy;
        return r;
    }

    if (tokenPid) {
        token.info = info;
        TokenField::copy(p, len, token.raw);
        observeSplit(token);
        r |= tokenArrived();
        tokenToTable(token);
    } else if (dataPid) {
        info.length = uint16_t(len);
        data.info = info;
        data.pid = dataPid;
        std::memcpy(data.bytes, p, size_t(len));
        data.crc16 = uint16_t(p[len - 2] | p[len - 1] << 8);
        tracker.step(txn::Event::Data);  // data never ends a transaction
        dataToTable(data);
        // Not its bytes: nothing reads the transaction record's copy of them.
        transaction.data.info = data.info;
        transaction.data.pid = data.pid;
        transaction.data.crc16 = data.crc16;
    } else {
        handShake.info = info;
        handShake.pid = handshakePid;
        handShakeToTable(handShake);
        transaction.handShake = handShake;
        if (tracker.step(txn::Event::Handshake) == txn::Action::Close) {
            cur.handshake = handshakePid;
            r |= closeTransaction(info.index);
        }
    }

    lastInfo = info;
    if (!TrackFlag::has(trackFlags, TransferOpen))
        r |= TransactionHierarchy;
    return r;
}

// The end marker closes whatever is open; held-back packets stay where they are.
unsigned char dataParse::assertTrans()
{
    return finishCapture();
}

unsigned char dataParse::finishCapture()
{
    unsigned char r = 0;
    if (tracker.step(txn::Event::End) == txn::Action::Close)
        r |= closeTransaction(lastInfo.index);
    // Complete splits still waiting for a retry end with what they had.
    while (!parkedSplits.empty()) {
        cur = std::move(parkedSplits.back());
        parkedSplits.pop_back();
        cur.handshake = 0;
        r |= closeTransaction(cur.endIndex);
    }
    while (!transfers.empty()) {
        const OpenTransfer& t = transfers.front();
        const bool complete = (activeTransfer == 0 ? transferHead.stage : t.head.stage) == TransferStage::Complete;
        r |= endTransfer(0, t.lastIndex, complete ? TransferResult::ByStage : TransferResult::Incomplete);
    }
    return r;
}

unsigned char dataParse::tokenArrived()
{
    const uint8_t pid = token.info.pid;
    switch (tracker.step(txn::tokenEvent(pid))) {
    case txn::Action::None: return 0;
    case txn::Action::JoinSplit: return joinSplit(pid);
    case txn::Action::Close: return closeTransaction(lastInfo.index);
    case txn::Action::CloseThenOpen: {
        const unsigned char r = closeTransaction(lastInfo.index);
        return r | openTransaction(pid);
    }
    case txn::Action::Open: return openTransaction(pid);
    }
    return 0;
}

unsigned char dataParse::joinSplit(uint8_t pid)
{
    // The token of a split transaction: the SPLIT and it are one transaction.
    cur.tokenPid = pid;
    cur.address = TokenField::addr(token.raw);
    cur.endpoint = TokenField::point(token.raw);
    transaction.token = token;
    if (cur.completeSplit) {
        // A complete split retrying one that was answered NYET goes on in that transaction.
        for (size_t i = 0; i < parkedSplits.size(); ++i) {
            OpenTransaction& w = parkedSplits[i];
            if (w.tokenPid != pid || w.address != cur.address || w.endpoint != cur.endpoint)
                continue;
            std::vector<uint32_t> waiting = std::move(cur.waiting);
            cur = std::move(w);
            parkedSplits.erase(parkedSplits.begin() + std::ptrdiff_t(i));
            cur.open = true;
            cur.handshake = 0;
            cur.retry = true;
            placeWaiting(waiting, cur.key);
            activate(transferIndex(cur.transferKey));
            trackFlags |= TrackFlag::TransactionOpen;
            return 0;
        }
    }
    return placeTransaction();
}

unsigned char dataParse::openTransaction(uint8_t pid)
{
    const PackageInfo& info = token.info;
    transactionStartProc(&token);
    std::vector<RowPart> value = std::move(cur.value);
    std::vector<uint32_t> waiting = std::move(cur.waiting);
    cur = OpenTransaction();
    value.clear();
    waiting.clear();
    cur.value = std::move(value);
    cur.waiting = std::move(waiting);
    cur.open = true;
    cur.timestamp = info.timestamp;
    cur.interval = info.interval;
    cur.startIndex = info.index;
    cur.startPosition = position;
    if (pid == Pid::SPLIT) {
        cur.split = true;
        cur.completeSplit = TokenField::splitComplete(token.raw);
        return TransactionOpened;  // placed once its token comes
    }
    cur.tokenPid = pid;
    cur.address = TokenField::addr(token.raw);
    cur.endpoint = TokenField::point(token.raw);
    if (pid == Pid::PING) {
        activate(-1);
        return TransactionOpened;  // PING transactions have no rows
    }
    return TransactionOpened | placeTransaction();
}

unsigned char dataParse::placeTransaction()
{
    const unsigned char r = attachTransfer();
    cur.key = emitter.push(
        records::transactionStart(cur.tokenPid, cur.timestamp, cur.startPosition, cur.address, cur.endpoint));
    const RowPart start = {cur.key, uint8_t(RowQueueId::TransactionInfo), 1};
    treeAdd(ViewOp::Open, cur.key, cur.transferKey, &start, 1);
    placeWaiting(cur.waiting, cur.key);
    return r;
}

unsigned char dataParse::closeTransaction(uint32_t endIndex)
{
    trackFlags &= ~TrackFlag::TransactionOpen;
    cur.open = false;
    cur.endIndex = endIndex;
    transaction.endIndex = endIndex;
    // A complete split answered NYET is tried again: the retry goes on in this transaction.
    if (cur.split && cur.completeSplit && cur.handshake == Pid::NYET && cur.tokenPid != 0) {
        parkedSplits.push_back(std::move(cur));
        cur = OpenTransaction();
        return TransactionClosed;
    }
    // Exactly the transactions that got a start row get an end row.
    if (isTransactionToken(cur.tokenPid)) {
        const uint32_t end = emitter.push(records::transactionEnd(cur.startIndex, endIndex));
        if (cur.key != kNoKey) {
            // Its range widens the first line, its value line follows; then it is closed.
            if (!cur.value.empty())
                cur.value.front().newRow = 1;
            cur.value.insert(cur.value.begin(), RowPart{end, uint8_t(RowQueueId::TransactionEndInfo), 0});
            treeAdd(ViewOp::Line, cur.key, kNoKey, cur.value.data(), uint32_t(cur.value.size()), true);
        }
    }
    // A SPLIT whose token never came: its packets belong to no transaction.
    placeWaiting(cur.waiting, kNoKey);

    unsigned char r = TransactionClosed;
    const int t = transferIndex(cur.transferKey);
    if (t >= 0) {
        OpenTransfer& x = transfers[size_t(t)];
        x.lastIndex = endIndex;
        const uint8_t stage = t == activeTransfer ? transferHead.stage : x.head.stage;
        if (cur.handshake == Pid::STALL || cur.handshake == Pid::PRE_ERR) {
            r |= endTransfer(t, endIndex, TransferResult::Failed);
        } else if (stage == TransferStage::Complete) {
            // A transfer ends with the transaction that completed it; one completed by a
            // start split, with the complete split that brings the device's answer.
            if (!cur.split || (cur.completeSplit && cur.handshake != Pid::NAK))
                r |= endTransfer(t, endIndex, TransferResult::ByStage);
        }
    }
    cur.value.clear();
    return r;
}

void dataParse::transactionStartProc(PackageToken* t)
{
    transactionHead.interval = t->info.interval;
    transactionHead.timestamp = t->info.timestamp;
    transactionHead.startIndex = t->info.index;
    transactionHead.started = 1;

    // The 4096 data bytes are not cleared: the record's data length is 0 until a data packet
    // is copied in, and nothing reads past that length.
    transaction.token = {};
    transaction.data.info = {};
    transaction.data.pid = 0;
    transaction.data.crc16 = 0;
    transaction.handShake = {};
    static_cast<TransactionHead&>(transaction) = transactionHead;
    transaction.token = *t;
    trackFlags |= TrackFlag::TransactionOpen;
}

void dataParse::observeSof(const unsigned char* p, int)
{
    const int frame = TokenField::frame(p);
    if (frame == lastSofFrame) {
        devices.setBusSpeed(UsbSpeed::High);  // eight microframes share a frame number
        sofIncrements = -1;                   // and stays so
    } else if (sofIncrements >= 0 && lastSofFrame >= 0 && frame == ((lastSofFrame + 1) & 0x7FF)) {
        // A high-speed bus shows a repeat within any eight SOFs in a row.
        if (++sofIncrements >= 8)
            devices.setBusSpeed(UsbSpeed::Full);
    } else if (sofIncrements > 0) {
        sofIncrements = 0;
    }
    lastSofFrame = frame;
}

void dataParse::observeSplit(const PackageToken& t)
{
    const uint8_t pid = t.info.pid;
    if (pid == Pid::SPLIT) {
        lastSplit = t;
        splitPending = true;
        return;
    }
    if (splitPending && (pid == Pid::SETUP || pid == Pid::IN || pid == Pid::OUT)) {
        const uint8_t* raw = lastSplit.raw;
        // S marks a low-speed device for control and interrupt splits (types 0 and 3).
        const unsigned et = TokenField::splitET(raw);
        const bool low = TokenField::splitS(raw) && (et == 0 || et == 3);
        devices.splitTransaction(TokenField::splitHubAddr(raw), TokenField::splitPort(raw), low,
                                 TokenField::addr(t.raw));
    }
    splitPending = false;
}
