// Bus statistics and problems: a transaction and transfer tracker over raw packets and its counts.
#include "busanalysis_state.h"

#include "crc.h"
#include "packetstore.h"

#include <algorithm>
#include <cstring>

namespace busanalysis {

namespace {

// Indexed by the numeric value of TxResult, so the order here must follow the enumerators.
constexpr const char* kResultNames[kTxResults] = {"ACK", "NAK", "STALL", "NYET", "error", "none"};

// Indexed by the numeric value of ProblemKind; a new kind needs its name at the matching place.
constexpr const char* kProblemNames[kProblemKinds] = {
    "STALL",
    "Error handshake",
    "Bad CRC5",
    "Bad CRC16",
    "Invalid PID",
    "Malformed packet",
    "Unexpected packet",
    "Missing handshake",
    "SETUP not acknowledged",
    "Babble",
    "Data toggle repeated",
    "Data toggle skipped",
    "Failed transfer",
    "Incomplete transfer",
    "Malformed descriptor",
    "Malformed HID item",
};

TxResult resultOf(uint8_t handshake)
{
    switch (handshake) {
    case Pid::ACK: return TxResult::Ack;
    case Pid::NAK: return TxResult::Nak;
    case Pid::STALL: return TxResult::Stall;
    case Pid::NYET: return TxResult::Nyet;
    default: return TxResult::Error;
    }
}

using State = Analyzer::State;

// A token: SOF, SPLIT, PRE/ERR, or one that opens a transaction.
void tokenPacket(State& st, const uint8_t* p, uint32_t len, uint64_t t, uint32_t position)
{
    const uint8_t pid = p[0];
    ++st.bus.tokens;
    // A new token means the open transaction gets no further answer. It is closed before st.tx is
    // reused below, at the position of its own last packet.
    if (st.tx.open)
        st.closeTx(TxResult::None, st.tx.lastPosition);
    // A SPLIT is the PID and three bytes, the other tokens the PID and two. A wrong length is only
    // reported: the packet still goes through the tracker.
    const uint32_t want = pid == Pid::SPLIT ? 4 : 3;
    if (len != want && pid != Pid::PRE_ERR)
        st.problem(ProblemKind::MalformedPacket, position, kNoAddress, 0,
                   std::string(pidName(pid, int(len))) + " of " + std::to_string(len) + " bytes, not " +
                       std::to_string(want));
    uint8_t raw[4];
    TokenField::copy(p, int(len), raw);
    if (pid == Pid::SOF) {
        ++st.bus.sof;
        const int frame = TokenField::frame(raw);
        // High-speed SOFs repeat a frame number in each microframe, so only a change counts as a
        // frame. After some other number, SOFs 5, 5, 5, 6 add 4 to sof but 2 to frames.
        if (frame != st.lastFrame) {
            st.lastFrame = frame;
            ++st.bus.frames;
            ++st.frameIndex;
        }
        // A SPLIT belongs to the token right after it. A SOF in that place leaves the SPLIT
        // without a transaction, so it is counted as unassigned.
        if (st.splitPending) {
            ++st.bus.unassigned;
            st.splitPending = false;
        }
        return;
    }
    if (pid == Pid::SPLIT) {
        ++st.bus.splits;
        if (st.splitPending)
            ++st.bus.unassigned;
        st.splitPending = true;
        st.splitPosition = position;
        std::memcpy(st.splitRaw, raw, sizeof raw);
        return;
    }
    if (pid == Pid::PRE_ERR) {
        ++st.bus.unassigned;
        return;
    }
    State::Tx& x = st.tx;
    // Resetting the whole record clears hasData and the payload fields of the transaction before.
    x = State::Tx();
    x.open = true;
    x.pid = pid;
    x.address = TokenField::addr(raw);
    x.endpoint = TokenField::point(raw);
    x.split = st.splitPending;
    // Taken from the saved SPLIT bytes, so it has to happen before splitPending is cleared at the
    // end.
    x.startSplit = x.split && !TokenField::splitComplete(st.splitRaw);
    // A split transaction begins at its SPLIT but was last heard from at the token: with the SPLIT
    // at 10 and the token at 11, tokenPosition is 10 and lastPosition 11.
    x.tokenPosition = x.lastPosition = x.split ? st.splitPosition : position;
    x.lastPosition = position;
    // Everything but IN starts as Out, PING included; the control check below can still override
    // either direction.
    Direction d = pid == Pid::IN ? Direction::In : Direction::Out;
    // An endpoint a SETUP went to is a control endpoint.
    if (pid == Pid::SETUP || x.endpoint == 0 ||
        st.stats(State::slotOf(x.address, x.endpoint, Direction::Control)).packets > 0)
        d = Direction::Control;
    x.slot = State::slotOf(x.address, x.endpoint, d);
    EndpointStats& e = st.stats(x.slot);
    st.touch(e, t);
    st.splitPending = false;
}

// A data packet: the open transaction's, or one out of place.
void dataPacket(State& st, const uint8_t* p, uint32_t len, uint64_t t, uint32_t position)
{
    const uint8_t pid = p[0];
    State::Tx& x = st.tx;
    ++st.bus.data;
    // A transaction takes one data packet, and a PING takes none. Data that does not fit also ends
    // the open transaction without a result, so a later handshake cannot be credited to it.
    const bool fits = x.open && !x.hasData && x.pid != Pid::PING;
    if (!fits) {
        ++st.bus.unassigned;
        st.problem(ProblemKind::UnexpectedPacket, position, kNoAddress, 0,
                   std::string(pidName(pid, int(len))) +
                       (x.open ? " after " + std::string(pidName(x.pid, 3)) + (x.hasData ? " and its data" : "")
                               : " outside a transaction"));
        if (x.open)
            st.closeTx(TxResult::None, x.lastPosition);
        return;
    }
    x.hasData = true;
    x.dataPid = pid;
    // The PID and the two CRC16 bytes are not payload: 11 bytes carry 8. A packet shorter than 3
    // bytes counts as empty instead of wrapping around.
    x.payload = len >= 3 ? len - 3 : 0;
    x.dataPosition = x.lastPosition = position;
    x.dataTime = t;
    st.touch(st.stats(x.slot), t);
    // The bytes themselves are kept for control endpoints only; for the others the length is
    // enough.
    if (st.stats(x.slot).direction == Direction::Control)
        st.txData.assign(p + 1, p + 1 + x.payload);
}

// A handshake: the answer that closes the open transaction, or one out of place.
void handshakePacket(State& st, uint8_t pid, uint64_t t, uint32_t position)
{
    State::Tx& x = st.tx;
    ++st.bus.handshakes;
    if (!x.open) {
        ++st.bus.unassigned;
        st.problem(ProblemKind::UnexpectedPacket, position, kNoAddress, 0,
                   std::string(pidName(pid, 1)) + " outside a transaction");
        return;
    }
    // Who may answer what: the device answers a token without data (IN: NAK or STALL; PING:
    // ACK, NAK or STALL) and an OUT or SETUP's data; the host answers IN data with ACK.
    bool fits;
    // A split transaction's handshakes come from the hub (start) or through it (complete).
    if (x.split)
        fits = true;
    else if (x.pid == Pid::PING)
        fits = pid == Pid::ACK || pid == Pid::NAK || pid == Pid::STALL;
    else if (x.pid == Pid::IN)
        fits = x.hasData ? pid == Pid::ACK : (pid == Pid::NAK || pid == Pid::STALL || (x.split && pid != Pid::ACK));
    else
        fits = x.hasData;
    if (!fits) {
        // Not the transaction's answer: it goes unanswered.
        ++st.bus.unassigned;
        st.problem(ProblemKind::UnexpectedPacket, position, x.address, x.endpoint,
                   std::string(pidName(pid, 1)) + " after " + pidName(x.pid, 3) + (x.hasData ? " and its data" : ""));
        // The stray handshake does not become the result: the transaction closes as None, at its
        // own last packet.
        st.closeTx(TxResult::None, x.lastPosition);
        return;
    }
    // The answer to a start-split comes from the hub, so it is not booked as traffic of the
    // endpoint.
    if (!x.startSplit)
        st.touch(st.stats(x.slot), t);
    x.lastPosition = position;
    st.closeTx(resultOf(pid), position);
}

}  // namespace

const char* resultName(TxResult r)
{
    // A value past the table gives an empty string rather than a read beyond its end.
    return int(r) < kTxResults ? kResultNames[int(r)] : "";
}

const char* problemKindName(ProblemKind k)
{
    return int(k) < kProblemKinds ? kProblemNames[int(k)] : "";
}

// Separates damaged or misplaced traffic from what a device may do on an intact bus: a STALL or a
// failed transfer gives false, as does any kind not listed.
bool isBusError(ProblemKind k)
{
    switch (k) {
    case ProblemKind::ErrorHandshake:
    case ProblemKind::BadCrc5:
    case ProblemKind::BadCrc16:
    case ProblemKind::InvalidPid:
    case ProblemKind::MalformedPacket:
    case ProblemKind::UnexpectedPacket:
    case ProblemKind::MissingHandshake:
    case ProblemKind::Babble: return true;
    default: return false;
    }
}

// ---- Analyzer ----

Analyzer::Analyzer() : s(std::make_unique<State>(table)) {}
Analyzer::~Analyzer() = default;

// Classifies one packet by its PID and hands it to the token, data or handshake tracker. Open
// transactions and a pending SPLIT carry over between calls, so packets must arrive in bus order.
void Analyzer::add(const uint8_t* p, uint32_t len, uint64_t t, uint32_t position)
{
    State& st = *s;
    ++seen;
    BusTotals& bus = st.bus;
    if (bus.packets == 0)
        bus.firstTime = t;
    // The maximum keeps an out-of-order timestamp from moving the end of the capture backwards.
    bus.lastTime = std::max(bus.lastTime, t);
    ++bus.packets;

    // Must come before p[0] is read. The open transaction is left as it is.
    if (len == 0) {
        ++bus.invalid;
        st.problem(ProblemKind::MalformedPacket, position, kNoAddress, 0, "packet of 0 bytes");
        return;
    }
    const uint8_t pid = p[0];
    // Handled ahead of the PID check, so the marker is never reported as invalid. It closes the
    // open transaction at the marker's own position, though it still counts in bus.packets.
    if (len == 1 && pid == Pid::END_MARKER) {
        if (st.tx.open)
            st.closeTx(TxResult::None, position);
        return;
    }
    // The high four bits of a PID must be the complement of the low four: for 0xA5, 0xA ^ 0xF is 5
    // and matches; 0xA4 would fail.
    const bool checkOk = ((pid >> 4) ^ 0x0F) == (pid & 0x0F);
    // PRE and ERR share one PID and are told apart by length: two bytes or more make a token, a
    // single byte is left to the handshake test.
    const bool token = isTokenPid(pid) || (pid == Pid::PRE_ERR && len >= 2);
    const bool data = isDataPid(pid);
    const bool handshake = !token && isHandshakePid(pid);
    if (!checkOk || (!token && !data && !handshake)) {
        ++bus.invalid;
        st.problem(ProblemKind::InvalidPid, position, kNoAddress, 0, "invalid PID " + hex2(pid));
        return;
    }

    // A bad CRC is recorded, but the packet still drives the tracker, so one damaged packet does
    // not also leave its transaction without a token or data.
    const std::string crc = usbcrc::packetError(p, len);
    if (!crc.empty())
        st.problem(data ? ProblemKind::BadCrc16 : ProblemKind::BadCrc5, position, kNoAddress, 0, crc);

    if (token) {
        tokenPacket(st, p, len, t, position);
        return;
    }
    // Tokens have already returned, since tokenPacket settles the pending SPLIT itself. Data or a
    // handshake here means that the SPLIT never got its token.
    if (st.splitPending) {
        ++bus.unassigned;
        st.splitPending = false;
    }
    if (data)
        dataPacket(st, p, len, t, position);
    else
        handshakePacket(st, pid, t, position);
}

// Feeds packets from up to, but not including, to, with the store index as position, and returns
// where the next call should start. With from 100, to 500 and 300 packets stored, it returns 300;
// an empty range returns from unchanged.
uint32_t Analyzer::addStore(const PacketStore& store, uint32_t from, uint32_t to)
{
    to = std::min(to, store.size());
    for (uint32_t i = from; i < to; ++i) {
        const PacketStore::Packet p = store.at(i);
        add(p.bytes, std::min<uint32_t>(p.length, kMaxPacketBytes), p.timestamp, i);
    }
    return std::max(from, to);
}

// Works on copies and leaves the tracker untouched, so more packets can be added afterwards.
// Whatever is still open is counted as unfinished in this report only; a later report judges it
// anew.
Report Analyzer::report() const
{
    const State& st = *s;
    Report r;
    r.packetsSeen = seen;
    r.bus = st.bus;
    r.problems = st.problems;
    for (size_t i = 0; i < st.endpointSlots.size(); ++i)
        if (st.endpointSlots[i] && st.endpointSlots[i]->packets > 0) {
            r.endpoints.push_back(*st.endpointSlots[i]);
        }
    // Finds the copy inside r, because the counts below must not reach the live state. Gives null
    // for an endpoint left out above for having no packets.
    auto endpointOf = [&r](uint8_t address, uint8_t endpoint, Direction d) -> EndpointStats* {
        for (EndpointStats& e : r.endpoints)
            if (e.address == address && e.endpoint == endpoint && e.direction == d)
                return &e;
        return nullptr;
    };
    // What the end of the capture cuts off.
    if (st.tx.open && st.tx.slot >= 0) {
        const EndpointStats& e = *st.endpointSlots[size_t(st.tx.slot)];
        if (EndpointStats* c = endpointOf(e.address, e.endpoint, e.direction))
            ++c->transactions[size_t(TxResult::None)];
        ++r.bus.transactions[size_t(TxResult::None)];
    }
    // tracks and endpointSlots share one slot index, which is how an open transfer finds its
    // endpoint.
    for (size_t i = 0; i < st.tracks.size(); ++i) {
        const State::Track& k = st.tracks[i];
        if (!k.active || !st.endpointSlots[i])
            continue;
        const EndpointStats& e = *st.endpointSlots[i];
        if (EndpointStats* c = endpointOf(e.address, e.endpoint, e.direction))
            ++c->incomplete;
        ++r.bus.incomplete;
        r.problems.push_back(Problem{k.firstPosition, ProblemKind::IncompleteTransfer, e.address, e.endpoint,
                                     "transfer still open at the end of the capture"});
    }
    std::map<std::tuple<uint8_t, uint8_t, int, uint8_t>, RequestStats> requests = st.requests;
    for (const auto& entry : st.controls) {
        const State::Control& c = entry.second;
        if (!c.active)
            continue;
        // The key is the address shifted left by four bits plus the endpoint: 0x53 is address 5,
        // endpoint 3.
        const uint8_t address = uint8_t(entry.first >> 4), endpoint = uint8_t(entry.first & 15);
        if (EndpointStats* e = endpointOf(address, endpoint, Direction::Control))
            ++e->incomplete;
        ++r.bus.incomplete;
        // c.request points into st.requests, not into the copy. Comparing addresses there finds
        // the key whose copied entry gets the failure.
        for (auto& q : requests)
            if (&st.requests.at(q.first) == c.request)
                ++q.second.failures;
        r.problems.push_back(Problem{c.firstPosition, ProblemKind::IncompleteTransfer, address, endpoint,
                                     State::requestText(c) + " still open at the end of the capture"});
    }
    for (const auto& q : requests)
        r.requests.push_back(q.second);
    for (size_t a = 0; a < st.deviceRates.size(); ++a)
        if (st.deviceRates[a].peak > 0)
            r.devicePeakBytesPerMs[uint8_t(a)] = st.deviceRates[a].peak;
    // Problems found at the end of the capture were appended last but carry the position where
    // their transfer began. The stable sort puts them in place and keeps the recorded order at
    // equal positions.
    std::stable_sort(r.problems.begin(), r.problems.end(),
                     [](const Problem& a, const Problem& b) { return a.position < b.position; });
    return r;
}

Report analyze(const PacketStore& store)
{
    Analyzer a;
    a.addStore(store, 0, store.size());
    return a.report();
}

}  // namespace busanalysis
