// Bus statistics and problems: a transaction and transfer tracker over raw packets and its counts.
#include "busanalysis.h"

#include "crc.h"
#include "dataparse.h"
#include "classregistry.h"
#include "hidreport.h"
#include "packetstore.h"
#include "usbclasses.h"
#include "usbrecords.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

namespace busanalysis {

namespace {

constexpr const char* kResultNames[kTxResults] = {"ACK", "NAK", "STALL", "NYET", "error", "none"};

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

// A SETUP data stage: PID, 8 request bytes, CRC16.
constexpr uint32_t kSetupPacketLength = 11;
// The most control data collected for one transfer (wLength's range).
constexpr size_t kMaxControlData = 65535;
constexpr uint8_t kNoAddress = 0xFF;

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

std::string hex2(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", v & 0xFF);
    return b;
}

// Copies a descriptor's bytes into its record; fields past what is there read 0.
template <typename Record>
Record recordOf(const uint8_t* from, size_t length)
{
    Record r;
    std::memset(static_cast<void*>(&r), 0, sizeof r);
    std::memcpy(&r, from, std::min(length, sizeof r));
    return r;
}

}  // namespace

const char* resultName(TxResult r)
{
    return int(r) < kTxResults ? kResultNames[int(r)] : "";
}

const char* problemKindName(ProblemKind k)
{
    return int(k) < kProblemKinds ? kProblemNames[int(k)] : "";
}

bool isBusError(ProblemKind k)
{
    switch (k) {
    case ProblemKind::ErrorHandshake: case ProblemKind::BadCrc5: case ProblemKind::BadCrc16:
    case ProblemKind::InvalidPid: case ProblemKind::MalformedPacket:
    case ProblemKind::UnexpectedPacket: case ProblemKind::MissingHandshake: case ProblemKind::Babble:
        return true;
    default:
        return false;
    }
}

// ---- tracker state ----

struct Analyzer::State {
    explicit State(DeviceTable& t) : table(t) {}
    DeviceTable& table;

    BusTotals bus;
    // Endpoint statistics, by (address, endpoint, direction); created on first use.
    std::vector<std::unique_ptr<EndpointStats>> endpointSlots = std::vector<std::unique_ptr<EndpointStats>>(128 * 16 * 3);
    std::map<std::tuple<uint8_t, uint8_t, int, uint8_t>, RequestStats> requests;
    std::vector<Problem> problems;

    // Per endpoint slot: what the tracker needs beyond the counts.
    struct Track {
        // Data toggle: the last acknowledged one (-1: unknown) and an unacknowledged attempt.
        int lastToggle = -1;
        int pendingToggle = -1;
        // A bulk or interrupt transfer being collected.
        bool active = false;
        uint32_t firstPosition = 0;
        uint16_t maxSeen = 0;
        uint32_t knownVersion = ~0u;  // device table version its type and size were read at
        int maxPacket = -1;
        // The data of a start split waiting for its complete split.
        struct SplitData {
            bool held = false;
            uint8_t dataPid = 0;
            uint32_t payload = 0;
            uint32_t position = 0;
            uint64_t time = 0;
            std::vector<uint8_t> bytes;
        } split;
    };
    std::vector<Track> tracks = std::vector<Track>(128 * 16 * 3);

    // Control transfers, by address and endpoint number.
    struct Control {
        bool active = false;
        SetupDataPackage setup{};
        uint32_t firstPosition = 0;
        RequestStats* request = nullptr;
        std::vector<uint8_t> data;
        std::vector<std::pair<size_t, uint32_t>> dataPositions;  // offset in data, packet position
        bool statusSeen = false;
    };
    std::map<uint16_t, Control> controls;

    // The open transaction.
    struct Tx {
        bool open = false;
        uint8_t pid = 0;       // SETUP, IN, OUT or PING
        uint8_t address = 0, endpoint = 0;
        bool split = false;
        bool startSplit = false;  // its handshake is the hub's
        bool hasData = false;
        uint8_t dataPid = 0;
        uint32_t payload = 0;
        uint32_t tokenPosition = 0, dataPosition = 0, lastPosition = 0;
        uint64_t dataTime = 0;
        int slot = -1;
    } tx;
    // The bytes of the open transaction's data packet, kept for control endpoints only.
    std::vector<uint8_t> txData;
    bool splitPending = false;
    uint32_t splitPosition = 0;
    uint8_t splitRaw[4] = {};

    // Payload per device address in the millisecond being summed, and the most in one.
    struct DeviceRate {
        uint64_t bucket = ~uint64_t(0), bytes = 0, peak = 0;
    };
    std::array<DeviceRate, 128> deviceRates{};

    // Frames: a new SOF frame number starts one; errors mark the one they fall in.
    int lastFrame = -1;
    uint64_t frameIndex = 0;        // 0: before the first SOF
    uint64_t lastErrorFrame = ~uint64_t(0);

    // ---- helpers ----
    void problem(ProblemKind kind, uint32_t position, uint8_t address, uint8_t endpoint, std::string text)
    {
        if (isBusError(kind) && lastErrorFrame != frameIndex) {
            lastErrorFrame = frameIndex;
            ++bus.framesWithErrors;
        }
        problems.push_back(Problem{position, kind, address, endpoint, std::move(text)});
    }

    static int slotOf(uint8_t address, uint8_t endpoint, Direction d)
    {
        return (int(address & 0x7F) * 16 + (endpoint & 0x0F)) * 3 + int(d);
    }

    EndpointStats& stats(int slot)
    {
        std::unique_ptr<EndpointStats>& e = endpointSlots[size_t(slot)];
        if (!e) {
            e = std::make_unique<EndpointStats>();
            e->address = uint8_t(slot / 3 / 16);
            e->endpoint = uint8_t(slot / 3 % 16);
            e->direction = Direction(slot % 3);
        }
        return *e;
    }

    void touch(EndpointStats& e, uint64_t t)
    {
        if (e.packets == 0)
            e.firstTime = t;
        e.lastTime = std::max(e.lastTime, t);
        ++e.packets;
    }

    // Refreshes an endpoint's type and maximum packet size from the descriptors.
    Track& track(int slot)
    {
        Track& k = tracks[size_t(slot)];
        if (k.knownVersion != table.version()) {
            k.knownVersion = table.version();
            EndpointStats& e = stats(slot);
            if (e.direction == Direction::Control) {
                if (const DeviceEntry* d = table.device(e.address))
                    if (d->described && d->maxPacketSize0 > 0)
                        k.maxPacket = d->maxPacketSize0;
                e.type = TransferType::CONTROL;
            } else if (const InterfaceEntry* i = table.interfaceOfEndpoint(e.address, e.endpoint,
                                                                          e.direction == Direction::In)) {
                for (const EndpointEntry& p : i->endpoints)
                    if (p.number() == e.endpoint && p.in() == (e.direction == Direction::In)) {
                        e.type = uint8_t(p.transferType());
                        k.maxPacket = int(p.maxPacketSize());
                    }
            }
        }
        return k;
    }

    // ---- packets ----
    void closeTx(TxResult result, uint32_t handshakePosition);
    void toggleCheck(int slot, Track& k, TxResult result);
    void transferStep(int slot, TxResult result);
    void controlStep(EndpointStats& e, TxResult result);
    void controlComplete(Control& c, uint8_t address);
    void controlFailed(Control& c, uint8_t address, uint8_t endpoint, bool stalled);
    void walkDescriptors(const Control& c, uint8_t address);
    static std::string requestText(const Control& c)
    {
        const char* name = dataParse::requestName(c.setup.bmRequestType, c.setup.bRequest,
                                                  c.request ? c.request->cls : ClassCode());
        return *name ? std::string(name) : "request " + hex2(c.setup.bRequest);
    }
    void malformedDescriptor(const Control& c, uint8_t address, size_t offset, std::string text);
};

void Analyzer::State::closeTx(TxResult result, uint32_t handshakePosition)
{
    tx.open = false;
    if (tx.slot < 0)
        return;
    EndpointStats& e = stats(tx.slot);
    Track& k = track(tx.slot);
    // The data of an OUT or SETUP through a hub goes with the start split, the device's answer
    // comes with the complete split: the data counts once the device has taken it.
    if (tx.startSplit && tx.hasData && tx.pid != Pid::IN) {
        k.split = {true, tx.dataPid, tx.payload, tx.dataPosition, tx.dataTime, txData};
        tx.hasData = false;
    } else if (tx.split && !tx.startSplit && !tx.hasData && tx.pid != Pid::IN && k.split.held) {
        if (result == TxResult::Ack || result == TxResult::Stall) {
            tx.hasData = true;
            tx.dataPid = k.split.dataPid;
            tx.payload = k.split.payload;
            tx.dataPosition = k.split.position;
            tx.dataTime = k.split.time;
            txData = k.split.bytes;
        }
        if (result != TxResult::Nyet)
            k.split.held = false;
    }
    const Tx t = tx;
    ++e.transactions[size_t(result)];
    ++bus.transactions[size_t(result)];
    const bool iso = e.type == TransferType::ISOCHRONOUS;

    if (result == TxResult::Stall)
        problem(ProblemKind::Stall, handshakePosition, t.address, t.endpoint,
                std::string("STALL after ") + pidName(t.pid, 3));
    else if (result == TxResult::Error)
        problem(ProblemKind::ErrorHandshake, handshakePosition, t.address, t.endpoint, "ERR handshake");

    if (t.pid == Pid::SETUP && result != TxResult::Ack) {
        problem(ProblemKind::SetupNotAcked, t.tokenPosition, t.address, t.endpoint,
                std::string("SETUP answered by ") + (result == TxResult::None ? "nothing" : resultName(result)));
    } else if (result == TxResult::None && !iso && !t.split) {
        // The device answers every IN, OUT data and PING; the host answers data it got.
        const bool due = t.pid == Pid::PING || t.pid == Pid::IN || (t.pid == Pid::OUT && t.hasData);
        // Without descriptors an endpoint other than 0 may be isochronous: say nothing.
        if (due && (e.type != 0xFF || e.direction == Direction::Control))
            problem(ProblemKind::MissingHandshake, t.lastPosition, t.address, t.endpoint,
                    std::string(pidName(t.pid, 3)) + (t.hasData ? " with data" : "") + " got no handshake");
    }

    if (t.hasData) {
        if (k.maxPacket >= 0 && int(t.payload) > k.maxPacket && !t.split)
            problem(ProblemKind::Babble, t.dataPosition, t.address, t.endpoint,
                    std::to_string(t.payload) + " bytes, the endpoint's maximum is " + std::to_string(k.maxPacket));
        const bool accepted = result != TxResult::Nak && result != TxResult::Stall && result != TxResult::Error;
        if (accepted) {
            e.payloadBytes += t.payload;
            bus.payloadBytes += t.payload;
            const uint64_t ms = t.dataTime / 1000000;
            if (ms != e.bucket) {
                e.bucket = ms;
                e.bucketBytes = 0;
            }
            e.bucketBytes += t.payload;
            e.peakBytesPerMs = std::max(e.peakBytesPerMs, e.bucketBytes);
            DeviceRate& d = deviceRates[t.address & 0x7F];
            if (ms != d.bucket) {
                d.bucket = ms;
                d.bytes = 0;
            }
            d.bytes += t.payload;
            d.peak = std::max(d.peak, d.bytes);
        }
        if (e.direction == Direction::Control) {
            // The status stage is DATA1 whatever the data stage ended with.
            const auto c = controls.find(uint16_t(t.address << 4 | t.endpoint));
            if (c != controls.end() && c->second.active && t.pid != Pid::SETUP) {
                const SetupDataPackage& s = c->second.setup;
                if (s.wLength == 0 || (t.pid == Pid::IN) != bool(s.bmRequestType & 0x80))
                    k.lastToggle = 0, k.pendingToggle = -1;
            }
        }
        if (!iso && t.pid != Pid::SETUP && (t.dataPid == Pid::DATA0 || t.dataPid == Pid::DATA1))
            toggleCheck(t.slot, k, result);
    }
    if (t.pid == Pid::SETUP)
        k.lastToggle = 0;  // a SETUP is DATA0; the stage after it starts with DATA1
    if (result == TxResult::Stall)
        k.lastToggle = k.pendingToggle = -1;  // the halt is cleared with the toggle reset

    if (e.direction == Direction::Control)
        controlStep(e, result);
    else
        transferStep(t.slot, result);
}

void Analyzer::State::toggleCheck(int slot, Track& k, TxResult result)
{
    (void)slot;
    const Tx& t = tx;
    const int toggle = t.dataPid == Pid::DATA1 ? 1 : 0;
    // A complete split's IN data gets no handshake: the hub has answered the device already.
    const bool acked = result == TxResult::Ack || result == TxResult::Nyet
                       || (result == TxResult::None && t.split && t.pid == Pid::IN);
    if (!acked) {
        // Refused or lost: the sender must try again with the same toggle.
        if (result != TxResult::Stall)
            k.pendingToggle = toggle;
        return;
    }
    if (k.pendingToggle >= 0 && k.pendingToggle != toggle)
        problem(ProblemKind::ToggleSkipped, t.dataPosition, t.address, t.endpoint,
                std::string(pidName(t.dataPid, 3)) + " after an unanswered DATA" + std::to_string(k.pendingToggle));
    else if (k.lastToggle >= 0 && k.lastToggle == toggle)
        problem(ProblemKind::ToggleRepeated, t.dataPosition, t.address, t.endpoint,
                std::string(pidName(t.dataPid, 3)) + " again after an acknowledged " + pidName(t.dataPid, 3));
    k.lastToggle = toggle;
    k.pendingToggle = -1;
}

void Analyzer::State::transferStep(int slot, TxResult result)
{
    const Tx& t = tx;
    EndpointStats& e = stats(slot);
    Track& k = track(slot);
    if (result == TxResult::Stall) {
        ++e.failed;
        ++bus.failed;
        problem(ProblemKind::FailedTransfer, k.active ? k.firstPosition : t.tokenPosition, t.address, t.endpoint,
                "transfer ended by STALL");
        k.active = false;
        return;
    }
    const bool accepted = t.hasData && (result == TxResult::Ack || result == TxResult::Nyet
                                        || (result == TxResult::None && (e.type == TransferType::ISOCHRONOUS || t.split)));
    if (!accepted)
        return;
    // An isochronous transaction is a transfer of its own; so is an interrupt one, since a host
    // asks an interrupt endpoint for one packet at a time.
    if (e.type == TransferType::ISOCHRONOUS || e.type == TransferType::INTERRUPT) {
        ++e.completed;
        ++bus.completed;
        return;
    }
    if (!k.active) {
        k.active = true;
        k.firstPosition = t.tokenPosition;
    }
    bool shortPacket;
    if (k.maxPacket > 0) {
        shortPacket = int(t.payload) != k.maxPacket;  // short, or babble, which ends it too
    } else {
        // No descriptor: a packet of a power-of-two size of 8 or more, as large as any seen,
        // is taken for a full one.
        k.maxSeen = uint16_t(std::max<uint32_t>(k.maxSeen, t.payload));
        const bool pow2 = t.payload >= 8 && (t.payload & (t.payload - 1)) == 0;
        shortPacket = !(pow2 && t.payload == k.maxSeen);
    }
    if (shortPacket) {
        ++e.completed;
        ++bus.completed;
        k.active = false;
    }
}

void Analyzer::State::controlStep(EndpointStats& e, TxResult result)
{
    const Tx& t = tx;
    Control& c = controls[uint16_t(t.address << 4 | t.endpoint)];
    if (t.pid == Pid::SETUP) {
        // The request: eight bytes in a DATA0.
        if (result != TxResult::Ack || !t.hasData || t.dataPid != Pid::DATA0 || t.payload != 8
            || txData.size() != 8)
            return;
        if (c.active)
            controlFailed(c, t.address, t.endpoint, false);
        c = Control();
        c.active = true;
        c.firstPosition = t.tokenPosition;
        std::memcpy(&c.setup, txData.data(), sizeof c.setup);
        const SetupDataPackage& s = c.setup;
        const unsigned type = (s.bmRequestType >> 5) & 3;
        const ClassCode cls = type == 1 ? table.requestClass(t.address, s) : ClassCode();
        const uint8_t descType = type == 0 && s.bRequest == Request::GET_DESCRIPTOR ? uint8_t(s.wValue >> 8) : 0;
        // Requests of one class count together, unless different decoders name them.
        const int classKey = cls.cls * 64 + classregistry::indexOf(cls) + 1;
        RequestStats& r = requests[std::make_tuple(s.bmRequestType, s.bRequest, classKey, descType)];
        r.bmRequestType = s.bmRequestType;
        r.bRequest = s.bRequest;
        r.cls = cls;
        r.descriptorType = descType;
        ++r.count;
        c.request = &r;
        return;
    }
    if (!c.active || t.pid == Pid::PING)
        return;
    if (result == TxResult::Stall) {
        controlFailed(c, t.address, t.endpoint, true);
        ++e.failed;
        ++bus.failed;
        return;
    }
    const bool in = t.pid == Pid::IN;
    const bool dataIn = c.setup.bmRequestType & 0x80;
    const bool dataStage = c.setup.wLength > 0 && in == dataIn;
    const bool accepted = t.hasData && (result == TxResult::Ack || result == TxResult::Nyet
                                        || (result == TxResult::None && t.split));
    if (!accepted)
        return;
    if (dataStage) {
        if (c.data.size() < kMaxControlData && t.payload > 0) {
            c.dataPositions.emplace_back(c.data.size(), t.dataPosition);
            const size_t n = std::min<size_t>(t.payload, kMaxControlData - c.data.size());
            c.data.insert(c.data.end(), txData.begin(), txData.begin() + std::ptrdiff_t(std::min(n, txData.size())));
        }
        return;
    }
    // The status stage, acknowledged: the transfer is complete.
    ++e.completed;
    ++bus.completed;
    controlComplete(c, t.address);
    c.active = false;
}

void Analyzer::State::controlFailed(Control& c, uint8_t address, uint8_t endpoint, bool stalled)
{
    if (c.request)
        ++c.request->failures;
    if (stalled) {
        problem(ProblemKind::FailedTransfer, c.firstPosition, address, endpoint,
                requestText(c) + " ended by STALL");
    } else {
        EndpointStats& e = stats(slotOf(address, endpoint, Direction::Control));
        ++e.incomplete;
        ++bus.incomplete;
        problem(ProblemKind::IncompleteTransfer, c.firstPosition, address, endpoint,
                requestText(c) + " cut by the next SETUP");
    }
    c.active = false;
}

void Analyzer::State::controlComplete(Control& c, uint8_t address)
{
    const SetupDataPackage& s = c.setup;
    const unsigned type = (s.bmRequestType >> 5) & 3;
    const unsigned recipient = s.bmRequestType & 0x1F;
    if (type != 0)
        return;
    if (s.bRequest == Request::GET_DESCRIPTOR && (s.bmRequestType & 0x80) && !c.data.empty()) {
        walkDescriptors(c, address);
    } else if (s.bRequest == Request::SET_ADDRESS && recipient == 0) {
        table.setAddress(address, uint8_t(s.wValue & 0x7F));
    } else if ((s.bRequest == Request::SET_CONFIGURATION && recipient == 0) || (s.bRequest == 11 && recipient == 1)) {
        if (s.bRequest == Request::SET_CONFIGURATION)
            table.setConfiguration(address, uint8_t(s.wValue & 0xFF));
        // The data toggles of the device's other endpoints start again from DATA0.
        for (int ep = 1; ep < 16; ++ep)
            for (int d = 0; d < 3; ++d)
                tracks[size_t(slotOf(address, uint8_t(ep), Direction(d)))].lastToggle = -1;
    } else if (s.bRequest == 1 && recipient == 2 && s.wValue == 0) {
        // CLEAR_FEATURE(ENDPOINT_HALT) resets that endpoint's toggle.
        const uint8_t ep = uint8_t(s.wIndex & 0x0F);
        const Direction d = (s.wIndex & 0x80) ? Direction::In : Direction::Out;
        Track& k = tracks[size_t(slotOf(address, ep, d))];
        k.lastToggle = k.pendingToggle = -1;
    }
}

void Analyzer::State::malformedDescriptor(const Control& c, uint8_t address, size_t offset, std::string text)
{
    uint32_t position = c.firstPosition;
    for (const auto& p : c.dataPositions)
        if (p.first <= offset)
            position = p.second;
    problem(ProblemKind::MalformedDescriptor, position, address, 0, std::move(text));
}

void Analyzer::State::walkDescriptors(const Control& c, uint8_t address)
{
    const uint8_t* b = c.data.data();
    const size_t n = c.data.size();
    const uint8_t asked = uint8_t(c.setup.wValue >> 8);
    // The device may send less than asked for; a set cut by the host's wLength is not its fault.
    const bool cutByHost = n >= c.setup.wLength;
    if (asked == 0x22) {
        const hidreport::Parsed parsed = hidreport::parse(b, n);
        if (!parsed.error.empty()) {
            uint32_t position = c.firstPosition;
            for (const auto& p : c.dataPositions)
                if (p.first <= parsed.errorOffset)
                    position = p.second;
            problems.push_back(Problem{position, ProblemKind::MalformedHidItem, address, 0, parsed.error});
        }
        return;
    }
    if (asked == 3)
        return;  // a string is no chain of descriptors
    size_t offset = 0;
    while (offset + 2 <= n) {
        const uint8_t bLength = b[offset];
        const uint8_t type = b[offset + 1];
        if (bLength < 2) {
            malformedDescriptor(c, address, offset, "descriptor at byte " + std::to_string(offset) + " has bLength "
                                                        + std::to_string(bLength));
            return;
        }
        const size_t available = n - offset;
        if (bLength > available) {
            if (!cutByHost)
                malformedDescriptor(c, address, offset, "descriptor " + hex2(type) + " at byte " + std::to_string(offset)
                                                            + " needs " + std::to_string(bLength) + " bytes, "
                                                            + std::to_string(available) + " left");
            return;
        }
        const uint8_t* d = b + offset;
        static const struct { uint8_t type; uint8_t least; } kLeast[] = {{1, 18}, {2, 9}, {4, 9}, {5, 7}};
        for (const auto& l : kLeast)
            if (type == l.type && bLength < l.least)
                malformedDescriptor(c, address, offset, "descriptor " + hex2(type) + " at byte " + std::to_string(offset)
                                                            + " has bLength " + std::to_string(bLength) + ", less than "
                                                            + std::to_string(l.least));
        switch (type) {
        case 1: table.deviceDescriptor(address, recordOf<DeviceDescriptor>(d, bLength)); break;
        case 2: table.configurationDescriptor(address, recordOf<ConfigDescriptor>(d, bLength)); break;
        case 4: table.interfaceDescriptor(address, recordOf<InterfaceDescriptor>(d, bLength)); break;
        case 5: table.endpointDescriptor(address, recordOf<EndpointDescriptor>(d, bLength)); break;
        default: break;
        }
        offset += bLength;
    }
}

// ---- Analyzer ----

Analyzer::Analyzer() : s(std::make_unique<State>(table)) {}
Analyzer::~Analyzer() = default;

void Analyzer::add(const uint8_t* p, uint32_t len, uint64_t t, uint32_t position)
{
    State& st = *s;
    ++seen;
    BusTotals& bus = st.bus;
    if (bus.packets == 0)
        bus.firstTime = t;
    bus.lastTime = std::max(bus.lastTime, t);
    ++bus.packets;

    if (len == 0) {
        ++bus.invalid;
        st.problem(ProblemKind::MalformedPacket, position, kNoAddress, 0, "packet of 0 bytes");
        return;
    }
    const uint8_t pid = p[0];
    if (len == 1 && pid == Pid::END_MARKER) {
        if (st.tx.open)
            st.closeTx(TxResult::None, position);
        return;
    }
    const bool checkOk = ((pid >> 4) ^ 0x0F) == (pid & 0x0F);
    const bool token = isTokenPid(pid) || (pid == Pid::PRE_ERR && len >= 2);
    const bool data = isDataPid(pid);
    const bool handshake = !token && isHandshakePid(pid);
    if (!checkOk || (!token && !data && !handshake)) {
        ++bus.invalid;
        st.problem(ProblemKind::InvalidPid, position, kNoAddress, 0, "invalid PID " + hex2(pid));
        return;
    }

    const std::string crc = usbcrc::packetError(p, len);
    if (!crc.empty())
        st.problem(data ? ProblemKind::BadCrc16 : ProblemKind::BadCrc5, position, kNoAddress, 0, crc);

    if (token) {
        ++bus.tokens;
        if (st.tx.open)
            st.closeTx(TxResult::None, st.tx.lastPosition);
        const uint32_t want = pid == Pid::SPLIT ? 4 : 3;
        if (len != want && pid != Pid::PRE_ERR)
            st.problem(ProblemKind::MalformedPacket, position, kNoAddress, 0,
                       std::string(pidName(pid, int(len))) + " of " + std::to_string(len) + " bytes, not "
                           + std::to_string(want));
        uint8_t raw[4];
        TokenField::copy(p, int(len), raw);
        if (pid == Pid::SOF) {
            ++bus.sof;
            const int frame = TokenField::frame(raw);
            if (frame != st.lastFrame) {
                st.lastFrame = frame;
                ++bus.frames;
                ++st.frameIndex;
            }
            if (st.splitPending) {
                ++bus.unassigned;
                st.splitPending = false;
            }
            return;
        }
        if (pid == Pid::SPLIT) {
            ++bus.splits;
            if (st.splitPending)
                ++bus.unassigned;
            st.splitPending = true;
            st.splitPosition = position;
            std::memcpy(st.splitRaw, raw, sizeof raw);
            return;
        }
        if (pid == Pid::PRE_ERR) {
            ++bus.unassigned;
            return;
        }
        State::Tx& x = st.tx;
        x = State::Tx();
        x.open = true;
        x.pid = pid;
        x.address = TokenField::addr(raw);
        x.endpoint = TokenField::point(raw);
        x.split = st.splitPending;
        x.startSplit = x.split && !TokenField::splitComplete(st.splitRaw);
        x.tokenPosition = x.lastPosition = x.split ? st.splitPosition : position;
        x.lastPosition = position;
        Direction d = pid == Pid::IN ? Direction::In : Direction::Out;
        // An endpoint a SETUP went to is a control endpoint.
        if (pid == Pid::SETUP || x.endpoint == 0
            || st.stats(State::slotOf(x.address, x.endpoint, Direction::Control)).packets > 0)
            d = Direction::Control;
        x.slot = State::slotOf(x.address, x.endpoint, d);
        EndpointStats& e = st.stats(x.slot);
        st.touch(e, t);
        st.splitPending = false;
        return;
    }

    if (st.splitPending) {
        ++bus.unassigned;
        st.splitPending = false;
    }
    State::Tx& x = st.tx;
    if (data) {
        ++bus.data;
        const bool fits = x.open && !x.hasData && x.pid != Pid::PING;
        if (!fits) {
            ++bus.unassigned;
            st.problem(ProblemKind::UnexpectedPacket, position, kNoAddress, 0,
                       std::string(pidName(pid, int(len))) + (x.open ? " after " + std::string(pidName(x.pid, 3))
                                                                        + (x.hasData ? " and its data" : "")
                                                                  : " outside a transaction"));
            if (x.open)
                st.closeTx(TxResult::None, x.lastPosition);
            return;
        }
        x.hasData = true;
        x.dataPid = pid;
        x.payload = len >= 3 ? len - 3 : 0;
        x.dataPosition = x.lastPosition = position;
        x.dataTime = t;
        st.touch(st.stats(x.slot), t);
        if (st.stats(x.slot).direction == Direction::Control)
            st.txData.assign(p + 1, p + 1 + x.payload);
        return;
    }

    // A handshake.
    ++bus.handshakes;
    if (!x.open) {
        ++bus.unassigned;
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
        ++bus.unassigned;
        st.problem(ProblemKind::UnexpectedPacket, position, x.address, x.endpoint,
                   std::string(pidName(pid, 1)) + " after " + pidName(x.pid, 3) + (x.hasData ? " and its data" : ""));
        st.closeTx(TxResult::None, x.lastPosition);
        return;
    }
    if (!x.startSplit)
        st.touch(st.stats(x.slot), t);
    x.lastPosition = position;
    st.closeTx(resultOf(pid), position);
}

uint32_t Analyzer::addStore(const PacketStore& store, uint32_t from, uint32_t to)
{
    to = std::min(to, store.size());
    for (uint32_t i = from; i < to; ++i) {
        const PacketStore::Packet p = store.at(i);
        add(p.bytes, std::min<uint32_t>(p.length, kMaxPacketBytes), p.timestamp, i);
    }
    return std::max(from, to);
}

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
        const uint8_t address = uint8_t(entry.first >> 4), endpoint = uint8_t(entry.first & 15);
        if (EndpointStats* e = endpointOf(address, endpoint, Direction::Control))
            ++e->incomplete;
        ++r.bus.incomplete;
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
