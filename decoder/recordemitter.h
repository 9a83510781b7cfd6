// The record emitter: the row records of one decoder's feed, numbered as they are made, the
// transfers view's operations and the side store of bytes that rows refer to but no capture
// store holds. Also the builders of each kind of record.
#pragma once

#include "packetstore.h"
#include "rowrecords.h"
#include "transferstate.h"

#include <cstdint>
#include <memory>
#include <vector>

class RecordEmitter
{
public:
    RecordEmitter() { restart(1); }

    // Numbering starts again from 0 under feed, with an empty side store.
    void restart(uint64_t feed);
    // Appends r under the next number (returned, and last() after). The packet view's rows
    // follow from the packet records; the transfers view's from the tree operations.
    uint32_t push(const RowRecord& r)
    {
        const uint32_t id = taken + uint32_t(records.size());
        records.push_back(r);
        lastRecord = id;
        return id;
    }
    uint32_t last() const { return lastRecord; }

    // Records made since the last take; the first has number base().
    std::vector<RowRecord>& pending() { return records; }
    uint32_t base() const { return taken; }
    void take(std::vector<RowRecord>& out);
    TreeOps& tree() { return ops; }
    uint64_t feed() const { return feedNumber; }
    // Empties the operations and drops the pending records; the numbers go on.
    void clear();

    const std::shared_ptr<PacketStore>& side() const { return sideStore; }
    // Copies bytes into the side store; returns their position there.
    uint32_t keep(const uint8_t* bytes, uint32_t length, uint64_t timestamp)
    {
        return sideStore->append(bytes, length, timestamp);
    }

private:
    std::vector<RowRecord> records;
    uint32_t taken = 0;
    uint32_t lastRecord = kNoKey;
    TreeOps ops;
    std::shared_ptr<PacketStore> sideStore;
    uint64_t feedNumber = 0;
};

// The records of each kind, from what the decoder knows when it makes them.
namespace records {

// kind: 1 token, 2 data, 3 handshake. position: in the capture's store, or in the side store
// when side is set. tokenBits: PacketRecord::tokenBits of the token it belongs to, 0 for none.
inline RowRecord packet(uint8_t pid, uint8_t kind, uint32_t position, bool side, uint32_t number, uint8_t lastToken,
                        uint8_t flags, uint32_t tokenBits)
{
    RowRecord r;
    r.kind = RecordKind::Packet;
    r.a = position;
    r.b = number;
    r.c = uint32_t(pid) | uint32_t(kind) << 8 | tokenBits;
    r.f1 = lastToken;
    r.f2 = uint8_t(flags | (side ? RecordFlag::Side : 0));
    return r;
}
// address, endpoint: of its token.
RowRecord transactionStart(uint8_t tokenPid, uint64_t timestamp, uint32_t tokenPosition, uint8_t address,
                           uint8_t endpoint);
RowRecord transactionEnd(uint32_t first, uint32_t last);
RowRecord transferStart(uint8_t type, uint64_t timestamp, uint32_t tokenPosition, uint8_t address, uint8_t endpoint);
// result: a TransferResult value.
RowRecord transferEnd(uint32_t first, uint32_t last, uint8_t stage, uint8_t result);
// classKey: ClassCode::pack() of the class that names the request, 0 when not known.
RowRecord setupRequest(uint8_t bmRequestType, uint8_t bRequest, uint8_t address, uint8_t endpoint, uint32_t classKey);
// count bytes were collected, at position (in the side store when side is set); tokenPid 0:
// no token rows; cut: the transfer carried more than it kept.
RowRecord completion(uint32_t position, bool side, uint32_t count, uint8_t tokenPid, uint8_t address, uint8_t endpoint,
                     bool cut);

}  // namespace records
