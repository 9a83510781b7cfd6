// Numbering and queueing of the decoder's row records, and the builders of each kind.
#include "recordemitter.h"

// Numbers row records as they are queued and packs each kind's values into the shared RowRecord
// fields. A record's number is taken plus its index among the pending records, so handing records
// over or dropping them advances taken, and only a restart sets it back to 0. The builders touch
// no emitter state; their result gets a number only when pushed.
void RecordEmitter::restart(uint64_t feed)
{
    feedNumber = feed;
    sideStore = std::make_shared<PacketStore>();
    records.clear();
    taken = 0;
    lastRecord = kNoKey;
    ops.clear();
}

void RecordEmitter::take(std::vector<RowRecord>& out)
{
    // Counted before records is emptied: with taken at 10 and 3 pending, the next number is 13
    // both before and after the call.
    taken += uint32_t(records.size());
    if (out.empty()) {
        // out takes the vector as it is; the next records go into one as large.
        out.swap(records);
        // After the swap, out.size() is the number of records just handed over.
        records.reserve(out.size());
        return;
    }
    out.insert(out.end(), records.begin(), records.end());
    records.clear();
}

// Leaves lastRecord alone, so last() may still give the number of a dropped record.
void RecordEmitter::clear()
{
    ops.clear();
    taken += uint32_t(records.size());
    records.clear();
}

namespace records {

namespace {

// A transaction's or a transfer's first record: its start time, token and endpoint.
RowRecord groupStart(RecordKind kind, uint8_t what, uint64_t timestamp, uint32_t tokenPosition, uint8_t address,
                     uint8_t endpoint)
{
    RowRecord r;
    r.kind = kind;
    // The 64-bit time is split, low half in a and high half in b: 0x100000002 gives a = 2, b = 1.
    r.a = uint32_t(timestamp);
    r.b = uint32_t(timestamp >> 32);
    r.c = tokenPosition;
    r.f1 = what;
    r.f2 = uint8_t(GroupRecord::kKnown | address);
    r.f3 = endpoint;
    return r;
}

}  // namespace

RowRecord transactionStart(uint8_t tokenPid, uint64_t timestamp, uint32_t tokenPosition, uint8_t address,
                           uint8_t endpoint)
{
    return groupStart(RecordKind::TransactionStart, tokenPid, timestamp, tokenPosition, address, endpoint);
}

RowRecord transactionEnd(uint32_t first, uint32_t last)
{
    RowRecord r;
    r.kind = RecordKind::TransactionEnd;
    r.a = first;
    r.b = last;
    return r;
}

RowRecord transferStart(uint8_t type, uint64_t timestamp, uint32_t tokenPosition, uint8_t address, uint8_t endpoint)
{
    return groupStart(RecordKind::TransferStart, type, timestamp, tokenPosition, address, endpoint);
}

RowRecord transferEnd(uint32_t first, uint32_t last, uint8_t stage, uint8_t result)
{
    RowRecord r;
    r.kind = RecordKind::TransferEnd;
    r.a = first;
    r.b = last;
    r.f1 = stage;
    r.f2 = result;
    return r;
}

RowRecord setupRequest(uint8_t bmRequestType, uint8_t bRequest, uint8_t address, uint8_t endpoint, uint32_t classKey)
{
    RowRecord r;
    r.kind = RecordKind::SetupRequest;
    // The endpoint goes in a here, but in f3 for start records and c for completions, so the kind
    // must be known before reading it.
    r.a = endpoint;
    r.b = classKey;
    r.f1 = bmRequestType;
    r.f2 = bRequest;
    r.f3 = address;
    return r;
}

RowRecord completion(uint32_t position, bool side, uint32_t count, uint8_t tokenPid, uint8_t address, uint8_t endpoint,
                     bool cut)
{
    RowRecord r;
    r.kind = RecordKind::Completion;
    r.a = position;
    r.b = count;
    r.c = endpoint;
    r.f1 = tokenPid;
    // Side and Cut are combined independently; Side decides which store the position in a refers
    // to.
    r.f2 = uint8_t((side ? RecordFlag::Side : 0) | (cut ? RecordFlag::Cut : 0));
    r.f3 = address;
    return r;
}

}  // namespace records
