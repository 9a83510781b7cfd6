// Applies a display filter to the row records of a feed: which packet records match.
#include "displayfiltermatch.h"

#include "usbrecords.h"

using displayfilter::Dir;
using displayfilter::Kind;
using displayfilter::Result;
using displayfilter::kNoValue;

namespace {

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

FilterMatcher::FilterMatcher(std::shared_ptr<const displayfilter::Program> program, uint32_t first)
    : prog(std::move(program)), origin(first), next(first), trackTransfers(prog->usesTransfer()),
      wantClass(prog->usesClass()), wantResult(prog->usesResult() || prog->usesTransfer())
{
}

int FilterMatcher::transferOf(uint8_t a, uint8_t e, Dir d) const
{
    if (transfers.empty())
        return -1;
    const auto it = transfers.find(keyOf(a, e, d));
    return it == transfers.end() ? -1 : it->second;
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
    if (prog->matches(packet))
        setBit(p.id);
}

void FilterMatcher::closeGroup()
{
    for (const Pending& p : group)
        decide(p, groupResult);
    group.clear();
    groupResult = Result::None;
    splitOpen = false;
    freeSlots.insert(freeSlots.end(), closedSlots.begin(), closedSlots.end());
    closedSlots.clear();
}

void FilterMatcher::add(const RowRecord& r, const rowformat::Source& src)
{
    const uint32_t id = next++;
    done = false;
    if (((id - origin) >> 6) >= bits.size())
        bits.resize(bits.size() + 1024, 0);

    switch (trackTransfers ? r.kind : RecordKind::Packet) {
    case RecordKind::TransferStart: {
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
        const uint8_t point = r.f1 == TransferType::CONTROL ? 0 : TokenField::point(raw);
        const auto old = transfers.find(keyOf(TokenField::addr(raw), point, d));
        if (old != transfers.end()) {
            closedSlots.push_back(old->second);
            old->second = slot;
        } else {
            transfers.emplace(keyOf(TokenField::addr(raw), point, d), slot);
        }
        return;
    }
    case RecordKind::TransferEnd:
        for (auto it = transfers.begin(); it != transfers.end(); ++it) {
            if (transferPool[size_t(it->second)].firstNumber == r.a) {
                closedSlots.push_back(it->second);
                transfers.erase(it);
                break;
            }
        }
        return;
    case RecordKind::SetupRequest: {
        const auto it = transfers.find(keyOf(r.f3, 0, Dir::Out));
        if (it != transfers.end()) {
            Transfer& t = transferPool[size_t(it->second)];
            t.bmRequestType = r.f1;
            t.bRequest = r.f2;
            t.cls = int16_t(ClassCode::unpack(r.b).cls);
            t.classCode = r.b;
        }
        return;
    }
    case RecordKind::Packet:
        break;
    default:
        return;
    }

    PacketStore::Packet stored;
    if (!rowformat::packetOf(r, src, stored))
        return;
    if (r.kind != RecordKind::Packet)
        return;
    Pending p{id, {}, -1};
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
    case Kind::Token: {
        if (!splitOpen)
            closeGroup();
        splitOpen = false;
        const uint8_t pid = p.packet.bytes[0];
        haveToken = pid != Pid::PRE_ERR;
        if (haveToken) {
            uint8_t raw[4];
            TokenField::copy(p.packet.bytes, int(p.packet.length), raw);
            addr = TokenField::addr(raw);
            ep = TokenField::point(raw);
            dir = pid == Pid::IN ? Dir::In : Dir::Out;
        }
        break;
    }
    case Kind::Data:
    case Kind::Handshake:
        break;
    case Kind::None:
        return;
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

bool FilterMatcher::cleanStart(const RowRecord& r, const rowformat::Source& src, Kind previous, Kind& kind)
{
    kind = Kind::None;
    if (r.kind != RecordKind::Packet)
        return false;
    PacketStore::Packet stored;
    if (!rowformat::packetOf(r, src, stored))
        return false;
    kind = displayfilter::kindOf(stored.bytes, std::min<uint32_t>(stored.length, kMaxPacketBytes));
    switch (kind) {
    case Kind::Sof:
    case Kind::Split:
        return true;
    case Kind::Token:
        return previous != Kind::None && previous != Kind::Split;
    default:
        return false;
    }
}

void FilterMatcher::absorb(FilterMatcher& segment, bool last)
{
    closeGroup();
    const uint32_t words = ((segment.next - origin) >> 6) + 1;
    if (bits.size() < words)
        bits.resize(words + 1024, 0);
    for (size_t w = 0; w < segment.bits.size(); ++w) {
        for (uint64_t word = segment.bits[w]; word; word &= word - 1) {
            const uint32_t i = segment.origin - origin + uint32_t(w * 64 + unsigned(__builtin_ctzll(word)));
            bits[i >> 6] |= uint64_t(1) << (i & 63);
        }
    }
    matchCount += segment.matchCount;
    next = segment.next;
    if (last) {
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
