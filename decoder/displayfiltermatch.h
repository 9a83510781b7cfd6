// Applies a display filter to the row records of a feed: which packet records match.
#pragma once

#include "devicetable.h"
#include "displayfilter.h"
#include "rowformat.h"
#include "rowrecords.h"

#include <functional>
#include <map>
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
    void add(const RowRecord& r, const rowformat::Source& src);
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

    // The class of an endpoint's interface (address, endpoint number, IN), -1 when not known;
    // gives the class of packets outside control transfers.
    using ClassOf = std::function<int(uint8_t address, uint8_t endpoint, bool in)>;
    void setClassOf(ClassOf f) { classOf = std::move(f); }

    const displayfilter::Program& program() const { return *prog; }

    // ---- a run split across threads ----
    // Whether a fresh matcher may start at a clean boundary and decide as this one would:
    // true unless the expression looks at transfers, whose state reaches back any distance.
    bool splittable() const { return !trackTransfers; }
    // Whether record r, after a packet of kind previous (Kind::None: not known), starts a
    // transaction whatever came before it: a SOF, a SPLIT, or a token not after a SPLIT.
    static bool cleanStart(const RowRecord& r, const rowformat::Source& src, displayfilter::Kind previous,
                           displayfilter::Kind& kind);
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

    std::shared_ptr<const displayfilter::Program> prog;
    uint32_t origin;
    uint32_t next;
    std::vector<uint64_t> bits;
    uint64_t matchCount = 0;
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
    std::map<uint32_t, int> transfers;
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
