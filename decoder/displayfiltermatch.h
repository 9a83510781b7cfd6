// Applies a display filter to the row records of a feed: which packet records match.
#pragma once

#include "devicetable.h"
#include "displayfilter.h"
#include "rowformat.h"
#include "rowrecords.h"

#include <functional>
#include <memory>
#include <vector>

// Takes a feed's records in order and decides, packet by packet, whether the filter matches.
// A packet's facts come from the records around it: the token before it gives its address,
// endpoint and direction; the handshake that ends its transaction (on the bus: the packets
// from a token, or a SPLIT and its token, to the handshake or the next token) its result; the
// transfer that its endpoint has open its type and request. So a packet is decided once its
// transaction ended; everything below decidedBelow() is.
class FilterMatcher
{
public:
    // Records are numbered from first on.
    FilterMatcher(std::shared_ptr<const displayfilter::Program> program, uint32_t first);

    // The next record (numbered nextRecord()); src finds its bytes.
    void add(const RowRecord& r, const rowformat::Source& src) { addRange(&r, 1, src); }
    // The next count records, whose bytes src finds.
    void addRange(const RowRecord* records, uint32_t count, const rowformat::Source& src);
    // Decides what waits for more records (the feed is complete); the last block a view has
    // stops growing.
    void finish();
    bool finished() const { return done; }

    uint32_t firstRecord() const { return origin; }
    uint32_t nextRecord() const { return next; }
    uint32_t decidedBelow() const { return group.empty() ? next : group.front().id; }
    // Whether record id is a decided packet record that matches.
    bool matches(uint32_t id) const
    {
        const uint32_t i = id - origin;
        return id >= origin && i < next - origin && (bits[i >> 6] >> (i & 63) & 1);
    }
    uint64_t matched() const { return matchCount; }

    // Packet rows: the records a packet view shows (packet records whose packet was stored),
    // numbered from 0 in record order. The rows that match, in order, and how many rows are
    // decided (the rows before the first that waits for its transaction's end).
    const std::vector<uint32_t>& matchedRows() const { return rows; }
    uint32_t rowsSeen() const { return rowCount; }
    uint32_t decidedRows() const { return group.empty() ? rowCount : group.front().row; }
    // The record of row 0 (kNoPosition before there is one).
    uint32_t firstRowRecord() const { return firstRow; }
    static bool isPacketRow(const RowRecord& r) { return r.kind == RecordKind::Packet && r.a != kNoPosition; }

    // The class of an endpoint's interface (address, endpoint number, IN), -1 when not known;
    // gives the class of packets outside control transfers.
    using ClassOf = std::function<int(uint8_t address, uint8_t endpoint, bool in)>;
    void setClassOf(ClassOf f) { classOf = std::move(f); }

    const displayfilter::Program& program() const { return *prog; }

    // ---- a run split across threads ----
    // A fresh matcher started at a clean start decides as this one would, given the transfers
    // open there (when the expression looks at transfers, whose state reaches back any
    // distance): a scout follows the transfer records alone, from where this one stands, and
    // hands each segment the transfers open at its start.
    bool followsTransfers() const { return trackTransfers; }
    // Takes the transfers other has open (its next record is this one's first).
    void takeTransfers(const FilterMatcher& other);
    // Follows the transfer records of the next count records and passes over their packets.
    void followTransfers(const RowRecord* records, uint32_t count, const rowformat::Source& src);
    // What a look for a clean start has seen of the records before: whether a SPLIT still
    // waits for its token (known once a packet has said so).
    struct StartScan {
        bool known = false;
        bool splitOpen = false;
    };
    // Whether record r starts a transaction whatever came before it, so that a fresh matcher
    // decides from it on as this one would: a SOF, a SPLIT, or a token not after a SPLIT.
    // scan carries what the records before r said.
    bool cleanStart(const RowRecord& r, const rowformat::Source& src, StartScan& scan) const;
    // Ends the open transaction, as the clean start after a segment would.
    void endSegment() { closeGroup(); }
    // Takes over what a matcher that started at nextRecord() (a clean start) decided; the last
    // segment of a run also leaves its open transaction and token here.
    void absorb(FilterMatcher& segment, bool last);

private:
    struct Transfer {
        uint8_t type = displayfilter::kNoValue;
        int16_t bmRequestType = -1;
        int16_t bRequest = -1;
        int16_t cls = -1;
        uint32_t classCode = 0;  // ClassCode::pack()
        uint32_t firstNumber = 0;
    };
    struct Pending {
        uint32_t id;
        uint32_t row;
        displayfilter::Packet packet;
        int transfer;  // into transferPool, -1 for none
    };
    static uint32_t keyOf(uint8_t addr, uint8_t ep, displayfilter::Dir dir)
    {
        return ep == 0 ? uint32_t(addr) << 8 : uint32_t(addr) << 8 | ep | (dir == displayfilter::Dir::In ? 0x80 : 0);
    }
    void closeGroup();
    void decide(const Pending& p, displayfilter::Result result);
    void setBit(uint32_t id);
    // The transfer records: a transfer opens, ends, or its SETUP names its request.
    void addTransferRecord(const RowRecord& r, const rowformat::Source& src);
    void openTransfer(const RowRecord& r, const rowformat::Source& src);
    void closeTransfer(uint32_t firstNumber);
    void setRequest(const RowRecord& r);
    void addPacket(uint32_t id, const RowRecord& r, const PacketStore::Packet& stored);
    // Where the token's facts go: the packet's address, endpoint and direction.
    void takeToken(const displayfilter::Packet& token);

    std::shared_ptr<const displayfilter::Program> prog;
    uint32_t origin;
    uint32_t next;
    std::vector<uint64_t> bits;
    uint64_t matchCount = 0;
    std::vector<uint32_t> rows;
    uint32_t rowCount = 0;
    uint32_t firstRow = kNoPosition;
    bool done = false;

    // The token the following packets belong to.
    uint8_t addr = displayfilter::kNoValue;
    uint8_t ep = displayfilter::kNoValue;
    displayfilter::Dir dir = displayfilter::Dir::None;
    bool haveToken = false;
    bool splitOpen = false;  // a SPLIT started the group; its token joins it
    // The open transaction's packets and its handshake (None while it has none).
    std::vector<Pending> group;
    displayfilter::Result groupResult = displayfilter::Result::None;
    // The open transfer of each endpoint, into transferPool; slots of closed transfers are
    // used again once no waiting packet refers to them.
    static constexpr uint32_t kKeys = 1u << 15;  // keyOf() of every address and endpoint
    std::vector<int> slotOf;                     // by keyOf(), -1 for none
    std::vector<uint32_t> openKeys;              // the keys that have an open transfer
    std::vector<Transfer> transferPool;
    std::vector<int> freeSlots;
    std::vector<int> closedSlots;  // closed while packets referring to them wait
    bool trackTransfers;
    bool wantClass;
    bool wantResult;
    int transferOf(uint8_t a, uint8_t e, displayfilter::Dir d) const;
    ClassOf classOf;
};

// The endpoint classes of a device list, for FilterMatcher::setClassOf.
FilterMatcher::ClassOf endpointClassesOf(DeviceList devices);
