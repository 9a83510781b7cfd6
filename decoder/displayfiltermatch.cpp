// Applies a display filter to the row records of a feed: which packet records match.
#include "displayfiltermatch.h"

#include "usbrecords.h"

using displayfilter::Dir;
using displayfilter::Kind;
using displayfilter::kNoValue;
using displayfilter::Result;

namespace {

// Sorts records into transactions and decides their packets against the program. addRange()
// numbers the records and sends transfer records to the slot table and packets to addPacket(),
// which attaches the last token's facts and the open transfer's slot. Packets that must wait
// collect in group until closeGroup() hands them to decide() with one shared result; finish() does
// this for the last ones. For a run split into segments, cleanStart() finds the cuts,
// takeTransfers() gives a segment its open transfers and absorb() joins the segments, in record
// order.
Result resultOf(uint8_t pid)
{
    switch (pid) {
    case Pid::ACK: return Result::Ack;
    case Pid::NAK: return Result::Nak;
    case Pid::STALL: return Result::Stall;
    case Pid::NYET: return Result::Nyet;
    default: return Result::Err;
    }
}

}  // namespace

// The flags read prog, not program, which has been moved from by then; this relies on prog being
// declared before them. slotOf stays empty unless transfers are tracked.
FilterMatcher::FilterMatcher(std::shared_ptr<const displayfilter::Program> program, uint32_t first)
    : prog(std::move(program)), origin(first), next(first), trackTransfers(prog->usesTransfer()),
      wantClass(prog->usesClass()), wantResult(prog->usesResult() || prog->usesTransfer())
{
    if (trackTransfers)
        slotOf.assign(kKeys, -1);
}

int FilterMatcher::transferOf(uint8_t a, uint8_t e, Dir d) const
{
    return openKeys.empty() ? -1 : slotOf[keyOf(a, e, d)];
}

void FilterMatcher::setBit(uint32_t id)
{
    const uint32_t i = id - origin;
    bits[i >> 6] |= uint64_t(1) << (i & 63);
    ++matchCount;
}

void FilterMatcher::decide(const Pending& p, Result result)
{
    displayfilter::Packet packet = p.packet;
    packet.result = result;
    // The transfer is read now and not when the packet came, so a SETUP token sees the request
    // that its own data named later.
    if (p.transfer >= 0) {
        const Transfer& t = transferPool[size_t(p.transfer)];
        packet.transferType = t.type;
        packet.bmRequestType = t.bmRequestType;
        packet.bRequest = t.bRequest;
        packet.cls = t.cls;
        packet.classCode = t.classCode;
    }
    if (wantClass && packet.cls < 0 && classOf && packet.addr != kNoValue && packet.ep != kNoValue && packet.ep != 0)
        packet.cls = int16_t(classOf(packet.addr, packet.ep, packet.dir == Dir::In));
    if (prog->matches(packet)) {
        setBit(p.id);
        rows.push_back(p.row);
    }
}

void FilterMatcher::closeGroup()
{
    // All packets of the group get the same result, None when no handshake came. Slots closed
    // meanwhile become free only after this loop, as the packets hold indexes into transferPool
    // and a reused slot would show them another transfer.
    for (const Pending& p : group)
        decide(p, groupResult);
    group.clear();
    groupResult = Result::None;
    splitOpen = false;
    freeSlots.insert(freeSlots.end(), closedSlots.begin(), closedSlots.end());
    closedSlots.clear();
}

void FilterMatcher::addRange(const RowRecord* records, uint32_t count, const rowformat::Source& src)
{
    done = false;
    // One past the last new record, counted from origin, so that the bitmap is large enough before
    // setBit() writes: 130 records need 3 words. The 1024 words on top leave room for 65536 more
    // records before the next resize.
    const uint32_t last = next + count - origin;
    if (((last + 63) >> 6) > bits.size())
        bits.resize(((last + 63) >> 6) + 1024, 0);
    for (const RowRecord* r = records; r != records + count; ++r) {
        const uint32_t id = next++;
        if (r->kind != RecordKind::Packet) {
            if (trackTransfers)
                addTransferRecord(*r, src);
            continue;
        }
        if (r->a == kNoPosition)
            continue;  // a record of a batch dropped on its way: no row
        if (firstRow == kNoPosition)
            firstRow = id;
        // The row counts even if its bytes are not found below; it then stays without a match, and
        // row numbers keep in step with isPacketRow().
        ++rowCount;
        const PacketStore* store = (r->f2 & RecordFlag::Side) ? src.side : src.store;
        if (store && r->a < store->size())
            addPacket(id, *r, store->at(r->a));
    }
}

void FilterMatcher::addTransferRecord(const RowRecord& r, const rowformat::Source& src)
{
    switch (r.kind) {
    case RecordKind::TransferStart: openTransfer(r, src); return;
    case RecordKind::TransferEnd: closeTransfer(r.a); return;
    case RecordKind::SetupRequest: setRequest(r); return;
    default: return;
    }
}

void FilterMatcher::openTransfer(const RowRecord& r, const rowformat::Source& src)
{
    // The record comes before its token's: the token is read from the store.
    const PacketStore* store = src.store;
    if (!store || r.c == kNoPosition || r.c >= store->size())
        return;
    const PacketStore::Packet token = store->at(r.c);
    uint8_t raw[4];
    TokenField::copy(token.bytes, int(token.length), raw);
    const Dir d = raw[0] == Pid::IN ? Dir::In : Dir::Out;
    Transfer t;
    t.type = r.f1;
    // The store position plus 1, the number that closeTransfer() looks for when the transfer ends:
    // a token at position 41 gives 42.
    t.firstNumber = r.c + 1;
    int slot;
    if (!freeSlots.empty()) {
        slot = freeSlots.back();
        freeSlots.pop_back();
        transferPool[size_t(slot)] = t;
    } else {
        slot = int(transferPool.size());
        transferPool.push_back(t);
    }
    // Control transfers go under endpoint 0, whose key leaves out the direction, so IN and OUT
    // packets of one transfer find the same slot. Elsewhere the direction counts: address 5,
    // endpoint 1 IN has key 0x581.
    const uint8_t point = r.f1 == TransferType::CONTROL ? 0 : TokenField::point(raw);
    const uint32_t key = keyOf(TokenField::addr(raw), point, d);
    // A key has one open transfer at most, so a new one ends the old. The old slot waits in
    // closedSlots for closeGroup(), and the key, already listed, is not added twice.
    if (slotOf[key] >= 0)
        closedSlots.push_back(slotOf[key]);
    else
        openKeys.push_back(key);
    slotOf[key] = slot;
}

void FilterMatcher::closeTransfer(uint32_t firstNumber)
{
    // Open transfers start at different packets: at most one ends here.
    for (size_t i = 0; i < openKeys.size(); ++i) {
        int& slot = slotOf[openKeys[i]];
        if (transferPool[size_t(slot)].firstNumber == firstNumber) {
            // slot refers to the table entry, so it is saved before -1 overwrites it. The last key
            // then fills the gap, as the order of openKeys does not matter.
            closedSlots.push_back(slot);
            slot = -1;
            openKeys[i] = openKeys.back();
            openKeys.pop_back();
            return;
        }
    }
}

void FilterMatcher::setRequest(const RowRecord& r)
{
    const int slot = slotOf[keyOf(r.f3, 0, Dir::Out)];
    if (slot < 0)
        return;
    Transfer& t = transferPool[size_t(slot)];
    t.bmRequestType = r.f1;
    t.bRequest = r.f2;
    t.cls = int16_t(ClassCode::unpack(r.b).cls);
    t.classCode = r.b;
}

void FilterMatcher::takeToken(const displayfilter::Packet& token)
{
    const uint8_t pid = token.bytes[0];
    haveToken = pid != Pid::PRE_ERR;
    if (!haveToken)
        return;
    uint8_t raw[4];
    TokenField::copy(token.bytes, int(token.length), raw);
    addr = TokenField::addr(raw);
    ep = TokenField::point(raw);
    dir = pid == Pid::IN ? Dir::In : Dir::Out;
}

void FilterMatcher::addPacket(uint32_t id, const RowRecord& r, const PacketStore::Packet& stored)
{
    Pending p{id, rowCount - 1, {}, -1};
    p.packet.bytes = stored.bytes;
    p.packet.length = std::min<uint32_t>(stored.length, kMaxPacketBytes);
    p.packet.time = stored.timestamp;
    p.packet.number = r.b;

    const Kind kind = displayfilter::kindOf(p.packet.bytes, p.packet.length);
    switch (kind) {
    case Kind::Sof:
        closeGroup();
        haveToken = false;
        decide(p, Result::NoTransaction);
        return;
    case Kind::Split:
        closeGroup();
        splitOpen = true;
        haveToken = false;
        if (!wantResult) {
            decide(p, Result::None);
            return;
        }
        group.push_back(p);
        return;
    case Kind::Token:
        // Only the first token after a SPLIT joins its group: SPLIT, IN, IN makes two groups, the
        // second starting at the second IN.
        if (!splitOpen)
            closeGroup();
        splitOpen = false;
        takeToken(p.packet);
        break;
    case Kind::Data:
    case Kind::Handshake: break;
    case Kind::None: return;
    }
    if (haveToken) {
        p.packet.addr = addr;
        p.packet.ep = ep;
        p.packet.dir = dir;
        if (trackTransfers)
            p.transfer = transferOf(addr, ep, dir);
    }
    // A packet waits for its transaction's end only when the expression looks at its result or
    // its transfer (whose request comes with the SETUP's data).
    if (!wantResult) {
        decide(p, Result::None);
        return;
    }
    group.push_back(p);
    // The handshake ends the transaction.
    if (kind == Kind::Handshake) {
        groupResult = resultOf(group.back().packet.bytes[0]);
        closeGroup();
    }
}

void FilterMatcher::finish()
{
    closeGroup();
    done = true;
}

FilterMatcher::ClassOf endpointClassesOf(DeviceList devices)
{
    // Copies of the returned function share this list and keep it alive. The first device with the
    // address decides, even when it has no interface for the endpoint; endpoint 1 IN is looked up
    // as 0x81.
    auto list = std::make_shared<const DeviceList>(std::move(devices));
    return [list](uint8_t address, uint8_t endpoint, bool in) {
        for (const DeviceEntry& d : *list) {
            if (d.address != address)
                continue;
            const InterfaceEntry* i = d.endpointInterface(endpoint | (in ? 0x80u : 0u));
            return i ? int(i->cls) : -1;
        }
        return -1;
    };
}

bool FilterMatcher::cleanStart(const RowRecord& r, const rowformat::Source& src, StartScan& scan) const
{
    if (r.kind != RecordKind::Packet)
        return false;
    PacketStore::Packet stored;
    if (!rowformat::packetOf(r, src, stored))
        return false;
    // The matcher's own steps, for what decides its state: a SOF and a SPLIT end the open
    // transaction; a token ends it unless a SPLIT waits for it; a handshake ends it when the
    // packets wait for their transaction's end.
    switch (displayfilter::kindOf(stored.bytes, std::min<uint32_t>(stored.length, kMaxPacketBytes))) {
    case Kind::Sof: scan = {true, false}; return true;
    case Kind::Split: scan = {true, true}; return true;
    case Kind::Token: {
        // A search begun in the middle of a feed does not know whether a SPLIT came just before,
        // so a first token is refused and only settles scan; the next one can be clean. When no
        // packets wait for a result, there is no group to tear apart and any token will do.
        const bool clean = !wantResult || (scan.known && !scan.splitOpen);
        scan = {true, false};
        return clean;
    }
    case Kind::Handshake:
        if (wantResult)
            scan = {true, false};
        return false;
    default: return false;
    }
}

void FilterMatcher::absorb(FilterMatcher& segment, bool last)
{
    // The segment starts where this group would end anyway. Closing it first also keeps rows
    // ascending.
    closeGroup();
    const uint32_t words = ((segment.next - origin) >> 6) + 1;
    if (bits.size() < words)
        bits.resize(words + 1024, 0);
    for (size_t w = 0; w < segment.bits.size(); ++w) {
        // Each round takes the lowest set bit, and word &= word - 1 clears it. With origin 100 and
        // segment.origin 150, bit 3 of word 1 becomes 50 + 67 = 117 here: word 1, bit 53.
        for (uint64_t word = segment.bits[w]; word; word &= word - 1) {
            const uint32_t i = segment.origin - origin + uint32_t(w * 64 + unsigned(__builtin_ctzll(word)));
            bits[i >> 6] |= uint64_t(1) << (i & 63);
        }
    }
    matchCount += segment.matchCount;
    // Segment rows start at 0 and move up by the rows counted before the segment, so rowCount may
    // grow only after this loop.
    for (const uint32_t row : segment.rows)
        rows.push_back(rowCount + row);
    if (firstRow == kNoPosition)
        firstRow = segment.firstRow;
    rowCount += segment.rowCount;
    for (Pending& p : segment.group)
        p.row += rowCount - segment.rowCount;
    next = segment.next;
    // Packets still waiting in a segment that is not the last are not taken over; endSegment() has
    // to decide them before.
    if (last) {
        // The last segment's transfers are those open from here on; its waiting packets
        // refer to them.
        transferPool = std::move(segment.transferPool);
        slotOf = std::move(segment.slotOf);
        openKeys = std::move(segment.openKeys);
        freeSlots = std::move(segment.freeSlots);
        closedSlots = std::move(segment.closedSlots);
        addr = segment.addr;
        ep = segment.ep;
        dir = segment.dir;
        haveToken = segment.haveToken;
        splitOpen = segment.splitOpen;
        group = std::move(segment.group);
        groupResult = segment.groupResult;
        segment.group.clear();
    }
}

void FilterMatcher::takeTransfers(const FilterMatcher& other)
{
    if (!trackTransfers)
        return;
    for (const uint32_t key : other.openKeys) {
        // Slots are numbered anew from the end of this pool, leaving out other's free ones. This
        // matcher should have no transfer open yet, as a key already listed would be listed twice.
        slotOf[key] = int(transferPool.size());
        transferPool.push_back(other.transferPool[size_t(other.slotOf[key])]);
        openKeys.push_back(key);
    }
}

void FilterMatcher::followTransfers(const RowRecord* records, uint32_t count, const rowformat::Source& src)
{
    next += count;
    if (!trackTransfers)
        return;
    for (const RowRecord* r = records; r != records + count; ++r) {
        if (r->kind == RecordKind::Packet)
            continue;
        addTransferRecord(*r, src);
        // No packet waits here: a closed transfer's slot is free at once.
        freeSlots.insert(freeSlots.end(), closedSlots.begin(), closedSlots.end());
        closedSlots.clear();
    }
}
