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
    case Pid::IN: case Pid::SPLIT: case Pid::DATA2: case Pid::PING: case Pid::DATA0:
    case Pid::OUT: case Pid::MDATA: case Pid::SETUP: case Pid::DATA1:
        return true;
    default:
        return false;
    }
}

}  // namespace

unsigned char dataParse::PackageParse(const unsigned char* p, int len, unsigned long timestamp,
                                      uint32_t at)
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

    if (!FilterPackage(p, len, timestamp))
        return 0;

    // A 0-byte packet has no PID; it falls through to "unknown".
    const uint8_t pid = len > 0 ? p[0] : 0;
    if (len > 0 && isHeldBack(pid)) {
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
    const UsbPacket packet = std::move(prePackages.front().packet);
    position = prePackages.front().position;
    prePackages.pop_front();
    releasedBy = by;
    const int len = std::min(int(packet.bytes.size()), kMaxPacketBytes);
    // releasedBy keeps its value after the call, so the caller can see who released it.
    return decodePacket(packet.bytes.data(), len, packet.timestamp, PassAgain);
}

unsigned char dataParse::decodePacket(const unsigned char* p, int len, unsigned long timestamp,
                                      unsigned char r)
{
    const uint8_t tokenPid = isToken(p, len);
    const uint8_t dataPid = tokenPid ? 0 : isData(p, len);
    const uint8_t handshakePid = tokenPid || dataPid ? 0 : isHandshake(p, len);
    if (!tokenPid && !dataPid && !handshakePid) {
        char dump[4096];
        qCDebug(lcTrace, "unknow data:%s", to_hex(p, len, dump));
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

    if (tokenPid) {
        token.info = info;
        TokenField::copy(p, len, token.raw);
        observeSplit(token);

        if (TrackFlag::has(trackFlags, TransactionOpen))
            r |= closeTransaction(lastInfo.index);
        if (isTransactionStart(&token)) {
            r |= TransactionOpened;
            transactionStartProc(&token);
        }
        if (isTransferStart(&token)) {
            if (TrackFlag::has(trackFlags, TransferOpen))
                r |= closeTransfer(lastInfo.index);
            transferStartProc(&token);
            if (transferHead.stage == TransferStage::Running) {
                r |= TransferOpened;
                trackFlags |= TransferOpen;
            }
        }
        tokenToTable(token);
    } else if (dataPid) {
        info.length = uint16_t(len);
        data.info = info;
        data.pid = dataPid;
        std::memcpy(data.bytes, p, size_t(len));
        data.crc16 = uint16_t(p[len - 2] | p[len - 1] << 8);
        dataToTable(data);
        // Only the packet's own bytes: nothing reads past a record's length.
        transaction.data.info = data.info;
        transaction.data.pid = data.pid;
        transaction.data.crc16 = data.crc16;
        std::memcpy(transaction.data.bytes, data.bytes, size_t(len));
    } else {
        handShake.info = info;
        handShake.pid = handshakePid;
        handShakeToTable(handShake);
        transaction.handShake = handShake;

        if (TrackFlag::has(trackFlags, TransactionOpen))
            r |= closeTransaction(info.index);
        if (TrackFlag::has(trackFlags, TransferOpen) && isTransferEnd(&info)) {
            r |= TransferClosed;
            transferEndProc(&info);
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
    unsigned char r = 0;
    if (TrackFlag::has(trackFlags, TransactionOpen))
        r |= closeTransaction(lastInfo.index);
    if (TrackFlag::has(trackFlags, TransferOpen))
        r |= closeTransfer(lastInfo.index);
    return r;
}

unsigned char dataParse::closeTransaction(uint32_t endIndex)
{
    transaction.endIndex = endIndex;
    endTransactionToTable(transaction);
    trackFlags &= ~TransactionOpen;
    return TransactionClosed;
}

unsigned char dataParse::closeTransfer(uint32_t endIndex)
{
    transfer.endIndex = endIndex;
    endTransferToTable(transfer);
    trackFlags &= ~TransferOpen;
    setTransferStage(0);
    return TransferClosed;
}

int dataParse::isTransactionStart(PackageToken* t)
{
    const uint8_t pid = t->info.pid;
    if (isTransactionToken(pid))
        return 1;
    if (pid == Pid::PING || pid == Pid::SPLIT)
        return 2;
    return 0;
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

    startTransactionToTable(transaction);
    trackFlags |= TransactionOpen;
}

void dataParse::startTransactionToTable(TransactionData t)
{
    const uint8_t pid = t.token.info.pid;
    if (!isTransactionToken(pid))
        return;  // PING and SPLIT transactions have no rows
    RowRecord r;
    r.kind = RecordKind::TransactionStart;
    r.a = uint32_t(t.timestamp);
    r.b = uint32_t(t.timestamp >> 32);
    r.c = position;
    r.f1 = pid;
    if (!pushRecord(r))
        rowformat::transactionStartRows(pid, t.timestamp, textOut());
}

void dataParse::endTransactionToTable(TransactionData t)
{
    // Exactly the transactions that got a start row get an end row.
    if (!isTransactionToken(t.token.info.pid))
        return;
    RowRecord r;
    r.kind = RecordKind::TransactionEnd;
    r.a = t.startIndex;
    r.b = t.endIndex;
    if (!pushRecord(r))
        rowformat::transactionEndRows(t.startIndex, t.endIndex, textOut());
}

void dataParse::observeSof(const unsigned char* p, int)
{
    const int frame = TokenField::frame(p);
    if (frame == lastSofFrame) {
        devices.setBusSpeed(UsbSpeed::High);  // eight microframes share a frame number
        sofIncrements = -1;  // and stays so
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
