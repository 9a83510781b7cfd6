// Row records: what the decoder knows of each row it produces, formatted only when shown.
#pragma once

#include "cells.h"
#include "packetstore.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// The decoder's row queues. A view block's line is made of the rows that one or more records
// put into one queue.
enum class RowQueueId : uint8_t {
    RawInfo,             // packet view, packet block: number and time
    RawParseInfo,        // packet view, field block: the packet's kind
    RawValue,            // packet view, packet block: name and raw bytes
    RawParseValue,       // packet view, field block: the fields
    PackageInfo,         // transfers view, packet block: number and direction
    PackageValue,        // transfers view, packet block: the fields
    TransactionValue,    // transfers view, transaction block: its packets' main fields
    TransactionInfo,     // transfers view, transaction block: kind and time
    TransactionEndInfo,  // transfers view, transaction block: its packet range
    TransactionEndValue,
    TransferInfo,      // transfers view, transfer block: kind and time
    TransferValue,     // transfers view, transfer block: request and data
    TransferEndInfo,   // transfers view, transfer block: its packet range
    TransferEndValue,  // transfers view, transfer block: its result
    Count,
};
constexpr int kRowQueueCount = int(RowQueueId::Count);

enum class RecordKind : uint8_t {
    Packet,            // a = store position, b = packet number, c = PID | class << 8
                       // (1 token, 2 data, 3 handshake) | PacketRecord::tokenBits,
                       // f1 = last token PID, f2 = RecordFlag bits
    TransactionStart,  // a:b = time (low, high word), c = store position of its token,
                       // f1 = token PID, f2 = GroupRecord::kKnown | address, f3 = endpoint
    TransactionEnd,    // a = first, b = last packet number
    TransferStart,     // a:b = time, c = store position of its token, f1 = transfer type,
                       // f2 = GroupRecord::kKnown | address, f3 = endpoint
    TransferEnd,       // a = first, b = last packet number, f1 = stage, f2 = TransferResult
    SetupRequest,      // a = endpoint, b = ClassCode::pack() of the class naming it,
                       // f1 = bmRequestType, f2 = bRequest, f3 = address
    Completion,        // a = store position of the collected bytes, b = their count,
                       // c = endpoint, f1 = token PID (0: no token rows), f2 = RecordFlag
                       // bits, f3 = address
};

// A packet record's c above its PID and class: the address and endpoint of the SETUP, IN, OUT
// or PING it belongs to, when it belongs to one.
namespace PacketRecord {
constexpr uint32_t kTokenKnown = 1u << 27;
constexpr uint32_t tokenBits(uint8_t address, uint8_t endpoint)
{
    return kTokenKnown | uint32_t(address & 0x7F) << 16 | uint32_t(endpoint & 0x0F) << 23;
}
constexpr int address(uint32_t c)
{
    return c & kTokenKnown ? int(c >> 16 & 0x7F) : -1;
}
constexpr int endpoint(uint32_t c)
{
    return c & kTokenKnown ? int(c >> 23 & 0x0F) : -1;
}
}  // namespace PacketRecord

// A transaction's or transfer's start record: f2 holds kKnown and its token's address.
namespace GroupRecord {
constexpr uint8_t kKnown = 0x80;
}  // namespace GroupRecord

namespace RecordFlag {
constexpr uint8_t AnswersData = 0x01;  // a handshake newer than the last data packet's token
constexpr uint8_t Cut = 0x02;          // a completion whose transfer carried more than it kept
constexpr uint8_t Side = 0x80;         // the bytes are in the side store, not the capture's
}  // namespace RecordFlag

// 16 bytes: the whole per-row state that the views keep.
struct RowRecord {
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t c = 0;
    RecordKind kind = RecordKind::Packet;
    uint8_t f1 = 0;
    uint8_t f2 = 0;
    uint8_t f3 = 0;
};
static_assert(sizeof(RowRecord) == 16, "a row record is 16 bytes");

constexpr uint32_t kNoPosition = 0xFFFFFFFFu;

// One part of a block line: the rows that record `record` (a feed-wide number) put into
// `queue`, or, for queue Eager, a line of cells built at once (`record` is its index among the
// eager lines). newRow starts a new line of the block.
struct RowPart {
    static constexpr uint8_t Eager = 0xFF;
    uint32_t record = 0;
    uint8_t queue = 0;
    uint8_t newRow = 0;
};

// What a batch does to one view.
enum class ViewOp : uint8_t {
    AppendPar,     // a new top-level block
    AppendSub,     // a block under the last top-level block
    AppendSubSub,  // a block under the last second-level block
    ParInfo,       // widens the last line of the last top-level block
    ParItem,       // adds a line to the last top-level block
    SubInfo,       // widens the last line of the last second-level block
    SubItem,       // adds a line to the last second-level block
    // Operations on a block named by a key (the feed-wide number of a record of it), so that
    // rows reach the block they belong to whatever other blocks came in between.
    Open,   // a new block `key` (kNoKey: never named again) under block `parent`
            // (kNoKey, or a block that is no longer open: at the top level)
    Line,   // adds parts to block `key`, a line starting at each part marked newRow
    Widen,  // the same (its first part usually widens the last line)
    Close,  // block `key` takes no more rows (no parts)
};
constexpr uint32_t kNoKey = 0xFFFFFFFFu;

enum class ViewId : uint8_t { Package, Transfers, Parse, Count };

struct ViewOpEntry {
    ViewId view;
    ViewOp op;
    uint32_t partBegin;  // into RowBatch::parts
    uint32_t partCount;
    uint32_t key = kNoKey;     // the keyed operations' block
    uint32_t parent = kNoKey;  // Open: the block it goes under
    uint8_t close = 0;         // Line, Widen: the block takes no more rows after these
};

// The vectors of a batch that grow with its packets.
struct BatchVectors {
    std::vector<RowRecord> records;
    std::vector<ViewOpEntry> ops;
    std::vector<RowPart> parts;
    size_t capacityBytes() const
    {
        return records.capacity() * sizeof(RowRecord) + ops.capacity() * sizeof(ViewOpEntry) +
               parts.capacity() * sizeof(RowPart);
    }
};

// Counts the batches handed to the views and not yet taken, so that the worker keeps only a
// few on their way: while the views are behind, the worker goes on filling its open batch
// instead of handing over another, and never waits for them. taken() runs onTaken, the
// worker's wake-up, on whatever thread lets the batch go.
// Also keeps the emptied vectors of batches the views are done with, while the worker asks for
// them, for its next batches: a fresh vector's pages each cost a fault and a cold write.
class BatchGate
{
public:
    explicit BatchGate(std::function<void()> whenTaken) : onTaken(std::move(whenTaken)) {}
    // At most `batches` on their way; 0 for no bound (a receiver that keeps every batch).
    void setLimit(int batches) { limit.store(batches); }
    bool hasRoom() const
    {
        const int l = limit.load();
        return l == 0 || out.load(std::memory_order_acquire) < l;
    }
    int onTheirWay() const { return out.load(); }
    void handedOver() { out.fetch_add(1); }
    void taken()
    {
        out.fetch_sub(1, std::memory_order_release);
        if (onTaken)
            onTaken();
    }

    // At most this many sets are kept, none larger than kMaxSpareBytes.
    static constexpr size_t kMaxSpares = 2;
    static constexpr size_t kMaxSpareBytes = size_t(8) << 20;
    // Any thread: keeps v, emptied, while spares are wanted and there is room; else lets it go
    // (outside the lock).
    void giveBack(BatchVectors& v)
    {
        if (v.capacityBytes() == 0 || v.capacityBytes() > kMaxSpareBytes)
            return;
        std::lock_guard<std::mutex> lock(spareMtx);
        if (!wantSpares || spares.size() >= kMaxSpares)
            return;
        v.records.clear();
        v.ops.clear();
        v.parts.clear();
        spares.push_back(std::move(v));
    }
    // Worker: moves a kept set into v (whose vectors are empty); false when none is kept.
    bool takeSpare(BatchVectors& v)
    {
        std::lock_guard<std::mutex> lock(spareMtx);
        wantSpares = true;
        if (spares.empty())
            return false;
        v = std::move(spares.back());
        spares.pop_back();
        return true;
    }
    // Worker, going idle: keeps no more, and frees those kept.
    void dropSpares()
    {
        std::vector<BatchVectors> gone;
        std::lock_guard<std::mutex> lock(spareMtx);
        wantSpares = false;
        gone.swap(spares);
    }

private:
    std::atomic<int> out{0};
    std::atomic<int> limit{2};
    const std::function<void()> onTaken;
    std::mutex spareMtx;
    std::vector<BatchVectors> spares;  // guarded by spareMtx
    bool wantSpares = false;           // guarded by spareMtx
};

// Held by a batch on its way: whatever ends the batch, its delivery or its drop with the
// queued calls of a Clear, gives its place back.
class BatchTicket
{
public:
    BatchTicket() = default;
    explicit BatchTicket(std::shared_ptr<BatchGate> g) : gate(std::move(g))
    {
        if (gate)
            gate->handedOver();
    }
    BatchTicket(const BatchTicket&) = delete;
    BatchTicket& operator=(const BatchTicket&) = delete;
    BatchTicket& operator=(BatchTicket&& o) noexcept
    {
        if (this != &o) {
            release();
            gate = std::move(o.gate);
        }
        return *this;
    }
    ~BatchTicket() { release(); }
    // Offers a batch's vectors to the gate it came through (see BatchGate::giveBack).
    void giveBack(BatchVectors& v)
    {
        if (gate)
            gate->giveBack(v);
    }

private:
    void release()
    {
        if (gate)
            gate->taken();
        gate.reset();
    }
    std::shared_ptr<BatchGate> gate;
};

// The rows of many packets, handed from the worker to the views in one queued call.
struct RowBatch {
    // Its vectors go back to the worker for its next batches, when it wants them.
    ~RowBatch()
    {
        BatchVectors v{std::move(records), std::move(ops), std::move(parts)};
        ticket.giveBack(v);
    }

    // First, so that it is given back once the rest of the batch is freed.
    BatchTicket ticket;
    // Records are numbered from the start of a feed: a decoder's life between resets.
    uint64_t feed = 0;
    uint32_t firstRecord = 0;
    std::vector<RowRecord> records;
    std::vector<ViewOpEntry> ops;
    std::vector<RowPart> parts;
    std::vector<CellRow> eagerRows;     // RowPart::Eager lines, batch-relative
    std::vector<int> eagerFirstPacket;  // store position per eager line, -1 when none
    // Where the records' bytes are: the capture's store and the decoder's side store.
    std::shared_ptr<const PacketStore> store;
    std::shared_ptr<const PacketStore> side;
    QString status;  // the status text after the last pass of the batch
    uint32_t packets = 0;
    // A replay of the store under way: packets of it decoded so far, of replayTotal; a batch
    // with replayDone == replayTotal > 0 ends the replay (the views are complete).
    uint32_t replayDone = 0;
    uint32_t replayTotal = 0;
    // Set by the worker once the batch is written, read by the views before they read it: the
    // queued signal that carries the batch already orders the two, through Qt's own locks,
    // which thread checkers do not see; this pair shows them that order.
    std::atomic<bool> handedOver{false};
};
using RowBatchPtr = std::shared_ptr<const RowBatch>;
Q_DECLARE_METATYPE(RowBatchPtr)
