// The row formatter: every text of the packet and transfers views, from a row record.
#pragma once

#include "rowrecords.h"
#include "usbrecords.h"

#include <atomic>
#include <cstdint>

namespace rowformat {

// Receives the (label, value) rows of one record, queue by queue, in the order the views show
// them. Both texts are UTF-8; the label is a StyledText.
class Sink
{
public:
    virtual ~Sink() = default;
    virtual void row(RowQueueId queue, const char* label, const char* value) = 0;
};

// Passes on only the rows of one queue (or of every queue).
struct Emit {
    Sink& sink;
    int only = -1;  // a RowQueueId, -1 for all
    void operator()(RowQueueId q, const char* label, const char* value) const
    {
        if (only < 0 || only == int(q))
            sink.row(q, label, value);
    }
};

// What a packet's rows depend on beyond its bytes.
struct PacketFacts {
    const uint8_t* bytes = nullptr;
    int length = 0;  // at most kMaxPacketBytes
    uint64_t timestamp = 0;
    uint32_t number = 0;    // the "Package" value
    uint8_t lastToken = 0;  // PID of the last token before it (itself for a token)
    uint8_t flags = 0;      // RecordFlag bits
};

// ---- the builders: one place for each text ----
void packetRows(const PacketFacts& p, const Emit& out);
void transactionStartRows(uint8_t tokenPid, uint64_t timestamp, const Emit& out);
void transactionEndRows(uint32_t first, uint32_t last, const Emit& out);
void transferStartRows(uint8_t type, uint64_t timestamp, const Emit& out);
// result: a TransferResult value.
void transferEndRows(uint32_t first, uint32_t last, uint8_t stage, uint8_t result, const Emit& out);
// The result a "State" cell shows: of a transfer (stage, TransferResult), of a transaction by
// its handshake's PID.
const char* transferResultText(uint8_t stage, uint8_t result);
const char* handshakeResultText(uint8_t pid);
// name: the request's name by its type and class ("" shows as "Unknown Request").
void setupRequestRows(uint8_t bmRequestType, const char* name, int address, int endpoint, const Emit& out);
// tokenPid 0: no token rows (a control transfer). count bytes were collected; the dump shows
// the first of them, of the available ones at data. cut: the transfer carried more than the
// count kept.
void completionRows(uint8_t tokenPid, int address, int endpoint, const uint8_t* data, uint32_t available,
                    uint32_t count, bool cut, const Emit& out);

// The queues a record puts rows into, one bit per RowQueueId, as the builders would. The
// decoder queues a record only there (and only where its queue takes rows at that moment), so
// no line is ever made of nothing. Inline: the decoder asks it of every packet it records.
constexpr uint32_t queuesOf(const RowRecord& r)
{
    using Q = RowQueueId;
    constexpr auto bit = [](Q q) { return 1u << unsigned(q); };
    switch (r.kind) {
    case RecordKind::Packet: {
        // The decoder records the class it gave the packet (the PID and the length decide it,
        // as in packetRows).
        const uint8_t pid = uint8_t(r.c);
        const uint8_t kind = uint8_t(r.c >> 8);  // 1 token, 2 data, 3 handshake
        const uint8_t last = r.f1;
        uint32_t q = bit(Q::RawInfo) | bit(Q::RawParseInfo) | bit(Q::RawValue);
        if (kind == 1) {
            if (pid != Pid::PRE_ERR)
                q |= bit(Q::RawParseValue);
            if (isTransactionToken(pid) || pid == Pid::SPLIT) {
                q |= bit(Q::PackageInfo) | bit(Q::PackageValue) | bit(Q::TransactionValue);
            }
        } else if (kind == 2) {
            q = bit(Q::RawParseInfo) | bit(Q::RawValue) | bit(Q::RawParseValue) | bit(Q::PackageValue) |
                bit(Q::TransactionValue);
            if (isTransactionToken(last))
                q |= bit(Q::RawInfo) | bit(Q::PackageInfo);
        } else {
            q |= bit(Q::RawParseValue);
            if (last != Pid::PING && last != Pid::SPLIT) {
                q |= bit(Q::PackageValue) | bit(Q::TransactionValue);
                if (isTransactionToken(last))
                    q |= bit(Q::PackageInfo);
            }
        }
        return q;
    }
    case RecordKind::TransactionStart: return isTransactionToken(r.f1) ? bit(Q::TransactionInfo) : 0;
    case RecordKind::TransactionEnd: return bit(Q::TransactionEndInfo);
    case RecordKind::TransferStart: return bit(Q::TransferInfo);
    case RecordKind::TransferEnd: return bit(Q::TransferEndInfo) | bit(Q::TransferEndValue);
    case RecordKind::SetupRequest:
    case RecordKind::Completion: return bit(Q::TransferValue);
    }
    return 0;
}

// Where formatting finds the bytes of packet records.
struct Source {
    const PacketStore* store = nullptr;
    const PacketStore* side = nullptr;
};

// The packet a record's bytes are; false when its store does not hold it.
bool packetOf(const RowRecord& r, const Source& src, PacketStore::Packet& out);

// Formats the rows record r put into queue q (all queues for -1) and counts one formatting.
void format(const RowRecord& r, const Source& src, int queue, Sink& sink);
// The same without counting it: for a search that reads every record, not rows shown (threads
// side by side would meet at the count).
void formatRows(const RowRecord& r, const Source& src, int queue, Sink& sink);

// Records formatted so far in this process (tests check that only shown rows are formatted).
uint64_t formattedCount();

// Store position of the first packet of the block whose first part is r; -1 when none.
int firstPacketOf(const RowRecord& r);

}  // namespace rowformat
