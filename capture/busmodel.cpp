// The bus generator: frames with SOFs, a device's attach and enumeration, then the steady
// traffic of the chosen profile, each transaction laid out with real packet durations.
#include "busmodel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace busmodel {

namespace {

constexpr uint8_t PID_OUT = 0xE1, PID_IN = 0x69, PID_SETUP = 0x2D, PID_PING = 0xB4;
constexpr uint8_t PID_DATA0 = 0xC3, PID_DATA1 = 0x4B;
constexpr uint8_t PID_ACK = 0xD2, PID_NAK = 0x5A, PID_STALL = 0x1E, PID_NYET = 0x96;

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kUs = 1000;

// Standard requests the host makes.
constexpr uint8_t GET_STATUS = 0, CLEAR_FEATURE = 1, SET_ADDRESS = 5, GET_DESCRIPTOR = 6,
                  SET_CONFIGURATION = 9;
constexpr uint8_t DESC_DEVICE = 1, DESC_CONFIG = 2, DESC_STRING = 3;
constexpr uint16_t LANG_EN_US = 0x0409;

// Split transaction endpoint types.
constexpr uint8_t ET_BULK = 2, ET_INTERRUPT = 3;

std::vector<uint8_t> stringDescriptor(const char* text)
{
    std::vector<uint8_t> d{0, DESC_STRING};
    for (const char* c = text; *c; ++c) {  // the texts are plain ASCII
        d.push_back(uint8_t(*c));
        d.push_back(0);
    }
    d[0] = uint8_t(d.size());
    return d;
}

void put16(std::vector<uint8_t>& v, uint16_t x)
{
    v.push_back(uint8_t(x & 0xFF));
    v.push_back(uint8_t(x >> 8));
}

void endpointDescriptor(std::vector<uint8_t>& v, uint8_t address, uint8_t type, uint16_t mps,
                        uint8_t interval)
{
    v.insert(v.end(), {7, 5, address, type});
    put16(v, mps);
    v.push_back(interval);
}

uint16_t get16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

}  // namespace

BusModel::Endpoint* BusModel::Device::endpoint(uint8_t address)
{
    for (Endpoint& e : endpoints)
        if (e.address == address)
            return &e;
    return nullptr;
}

uint8_t BusModel::enumeratedAddress(Speed speed)
{
    switch (speed) {
    case Speed::Low: return 6;
    case Speed::Full: return 5;
    case Speed::High: return 3;
    }
    return 3;
}

BusModel::BusModel(const Options& options)
    : opt(options), rng(options.seed * 0x2545F4914F6CDD1Dull + 0x1234567)
{
    period = opt.speed == Speed::High ? 125 * kUs : kMs;
    frameBase = uint16_t(random() & 0x7FF);
    cursor = opt.startTime;
    makeDevices();
    // The device attaches a little after the capture starts.
    host = Host::Idle;
    hostUntil = opt.startTime + 20 * kMs;
}

// ---- the devices on the bus ----

void BusModel::makeDevices()
{
    const bool hs = opt.speed == Speed::High;
    const bool ls = opt.speed == Speed::Low;

    if (hs) {
        // Already configured when the capture starts: a hub at address 1 and a full-speed
        // device on its port 1, reached through split transactions.
        Device hub;
        hub.address = 1;
        hub.hub = true;
        hub.configured = true;
        Endpoint status;
        status.address = 0x81;
        status.type = 3;
        status.maxPacket = 1;
        status.period = 256;  // 32 ms
        status.nextPoll = 3;
        hub.endpoints.push_back(status);
        devices.push_back(hub);

        Device fs;
        fs.address = 2;
        fs.viaSplit = true;
        fs.hubAddress = 1;
        fs.hubPort = 1;
        fs.configured = true;
        Endpoint report;
        report.address = 0x81;
        report.type = 3;
        report.maxPacket = 8;
        report.period = 64;  // 8 full-speed frames
        report.nextPoll = 5;
        fs.endpoints.push_back(report);
        Endpoint out;
        out.address = 0x02;
        out.type = 2;
        out.maxPacket = 64;
        fs.endpoints.push_back(out);
        devices.push_back(fs);
    }

    // The device that attaches: vendor-specific, with bulk OUT and IN and an interrupt IN
    // endpoint (interrupt only at low speed, where bulk endpoints do not exist).
    Device dev;
    dev.address = 0;
    dev.maxPacket0 = ls ? 8 : 64;
    std::vector<uint8_t>& dd = dev.deviceDescriptor;
    dd = {18, DESC_DEVICE};
    put16(dd, ls ? 0x0110 : 0x0200);
    dd.insert(dd.end(), {0x00, 0x00, 0x00, dev.maxPacket0});
    put16(dd, 0xB1E5);
    put16(dd, uint16_t(0x0100 + uint8_t(opt.speed)));
    put16(dd, 0x0102);
    dd.insert(dd.end(), {1, 2, 3, 1});

    std::vector<uint8_t> eps;
    if (hs) {
        endpointDescriptor(eps, 0x01, 2, 512, 0);
        endpointDescriptor(eps, 0x82, 2, 512, 0);
        endpointDescriptor(eps, 0x83, 3, 64, 4);  // 2^(4-1) microframes: 1 ms
        dev.endpoints = {{0x01, 2, 512}, {0x82, 2, 512}, {0x83, 3, 64, 8}};
    } else if (ls) {
        endpointDescriptor(eps, 0x81, 3, 8, 10);
        dev.endpoints = {{0x81, 3, 8, 10}};
    } else {
        endpointDescriptor(eps, 0x01, 2, 64, 0);
        endpointDescriptor(eps, 0x82, 2, 64, 0);
        endpointDescriptor(eps, 0x83, 3, 16, 4);
        dev.endpoints = {{0x01, 2, 64}, {0x82, 2, 64}, {0x83, 3, 16, 4}};
    }
    const uint8_t numEndpoints = uint8_t(dev.endpoints.size());
    std::vector<uint8_t>& cd = dev.configDescriptor;
    cd = {9, DESC_CONFIG};
    put16(cd, uint16_t(9 + 9 + eps.size()));
    cd.insert(cd.end(), {1, 1, 0, 0x80, 50});
    cd.insert(cd.end(), {9, 4, 0, 0, numEndpoints, 0xFF, 0x00, 0x00, 0});
    cd.insert(cd.end(), eps.begin(), eps.end());

    dev.strings.push_back({4, DESC_STRING, LANG_EN_US & 0xFF, LANG_EN_US >> 8});
    dev.strings.push_back(stringDescriptor("Buslens Project"));
    dev.strings.push_back(stringDescriptor(hs   ? "Bench Probe (high speed)"
                                           : ls ? "Bench Keypad (low speed)"
                                                : "Bench Probe (full speed)"));
    char serial[16];
    snprintf(serial, sizeof serial, "BL%02u%06u", unsigned(opt.speed),
             unsigned(opt.seed % 1000000));
    dev.strings.push_back(stringDescriptor(serial));

    target = int(devices.size());
    devices.push_back(dev);
}

// ---- random numbers (fixed algorithms, so a seed gives the same bus everywhere) ----

uint64_t BusModel::random()
{
    uint64_t z = (rng += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool BusModel::chance(double p)
{
    return double(random() >> 11) * 0x1.0p-53 < p;
}

uint64_t BusModel::below(uint64_t n)
{
    return n ? random() % n : 0;
}

std::vector<uint8_t> BusModel::randomBytes(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t r = random();
        for (size_t j = i; j < n && j < i + 8; ++j)
            v[j] = uint8_t(r >> (8 * (j - i)));
    }
    return v;
}

// ---- timing ----

uint64_t BusModel::bitsToNanos(double bits) const
{
    const double nsPerBit = opt.speed == Speed::High ? 1e9 / 480e6
        : opt.speed == Speed::Full                   ? 1e9 / 12e6
                                                     : 1e9 / 1.5e6;
    return uint64_t(std::llround(bits * nsPerBit));
}

// SYNC, the bits with stuffing (a zero after every six ones), and EOP.
uint64_t BusModel::packetNanos(const std::vector<uint8_t>& bytes) const
{
    const bool hs = opt.speed == Speed::High;
    int ones = 1;  // SYNC ends in a one
    size_t stuffed = 0;
    for (uint8_t b : bytes) {
        for (int i = 0; i < 8; ++i) {
            if ((b >> i) & 1) {
                if (++ones == 6) {
                    ++stuffed;
                    ones = 0;
                }
            } else {
                ones = 0;
            }
        }
    }
    const double bits = (hs ? 32 : 8) + 8.0 * bytes.size() + stuffed + (hs ? 8 : 3);
    return bitsToNanos(bits);
}

uint64_t BusModel::transactionNanos(size_t payload) const
{
    const bool hs = opt.speed == Speed::High;
    const double sync = hs ? 32 : 8, eop = hs ? 8 : 3, gap = hs ? 90 : 7;
    const double bits = 4 * (sync + eop + gap) + 8.0 * (4 + 3 + 1) + 8.0 * payload * 7 / 6
        + (hs ? 300 : 40);
    return bitsToNanos(bits);
}

bool BusModel::fits(size_t payload) const
{
    return cursor + transactionNanos(payload) <= frameEnd;
}

// ---- emitting packets ----

void BusModel::emit(std::vector<uint8_t> bytes, bool fromHost)
{
    const bool hs = opt.speed == Speed::High;
    const uint64_t length = packetNanos(bytes);
    Packet p;
    p.timestamp = cursor;
    p.bytes = std::move(bytes);
    pending.push_back(std::move(p));
    lastFromHost = fromHost;
    // Turnaround before the next packet of the transaction.
    cursor += length + bitsToNanos(hs ? 40 + double(below(50)) : 4 + double(below(3)));
}

void BusModel::endTransaction()
{
    const bool hs = opt.speed == Speed::High;
    cursor += bitsToNanos(hs ? 100 + double(below(200)) : 12 + double(below(30)));
}

void BusModel::token(uint8_t pid, const Device& dev, uint8_t endpoint)
{
    emit(tokenPacket(pid, dev.address, endpoint & 0x0F), true);
}

void BusModel::data(uint8_t toggle, const std::vector<uint8_t>& payload, bool fromHost)
{
    emit(dataPacket(toggle ? PID_DATA1 : PID_DATA0, payload.data(), payload.size()), fromHost);
}

void BusModel::handshake(uint8_t pid, bool fromHost)
{
    emit({pid}, fromHost);
}

void BusModel::split(bool complete, const Device& dev, uint8_t et)
{
    // S is the device's speed for control, bulk and interrupt: 0 full, 1 low.
    emit(splitPacket(complete, dev.hubAddress, dev.hubPort, false, false, et), true);
}

// ---- frames ----

const Packet& BusModel::next()
{
    while (pending.empty())
        generateFrame();
    current = std::move(pending.front());
    pending.pop_front();
    return current;
}

void BusModel::advanceHost(uint64_t now)
{
    switch (host) {
    case Host::Idle:
        if (now < hostUntil)
            break;
        if (opt.speed == Speed::High) {
            // Behind the hub the attach is seen through the hub's status change endpoint.
            hubChange = true;
            host = Host::WaitHub;
        } else {
            host = Host::Reset;
            hostUntil = now + 10 * kMs;
        }
        break;
    case Host::Reset:
        if (now >= hostUntil) {
            host = Host::Enumerate;
            nextEnumerationStep();
        }
        break;
    default:
        break;
    }
}

void BusModel::generateFrame()
{
    const uint64_t frameStart = opt.startTime + frame * period;
    cursor = std::max(cursor, frameStart);
    advanceHost(frameStart);
    frameEnd = frameStart + period * 9 / 10;

    // A reset of the port stops its SOFs; behind a high-speed hub the host link keeps them.
    const bool portInReset = host == Host::Reset && opt.speed != Speed::High;
    if (opt.speed != Speed::Low && !portInReset) {
        const uint64_t number = opt.speed == Speed::High ? frame / 8 : frame;
        emit(sofPacket(uint16_t((frameBase + number) & 0x7FF)), true);
        endTransaction();
    }
    if (!portInReset) {
        runPeriodic();
        runNonPeriodic();
    }
    ++frame;
}

// Interrupt endpoints first, as a host controller schedules them.
void BusModel::runPeriodic()
{
    for (size_t i = 0; i < devices.size(); ++i) {
        Device& dev = devices[i];
        if (!dev.configured || (int(i) == target && host != Host::Running))
            continue;
        for (Endpoint& ep : dev.endpoints) {
            if (ep.type != 3 || frame < ep.nextPoll || !fits(ep.maxPacket))
                continue;
            ep.nextPoll = frame + ep.period;
            if (dev.viaSplit)
                startPeriodicSplit(int(i), ep);
            else
                pollInterrupt(dev, ep);
        }
    }
    for (size_t i = 0; i < splits.size();) {
        if (splits[i].due <= frame && fits(8)) {
            completePeriodicSplit(splits[i]);
            if (splits[i].attempts < 0) {
                splits.erase(splits.begin() + long(i));
                continue;
            }
        }
        ++i;
    }
}

void BusModel::pollInterrupt(Device& dev, Endpoint& ep)
{
    token(PID_IN, dev, ep.address);
    bool answer;
    std::vector<uint8_t> payload;
    if (dev.hub) {
        answer = hubChange;
        if (answer) {
            payload = {0x04};  // port 2 changed
            hubChange = false;
            host = Host::Reset;  // the host resets the port, out of sight of this link
            hostUntil = cursor + 20 * kMs;
        }
    } else {
        const double p = opt.profile == Profile::EnumInterrupt ? 0.3
            : opt.profile == Profile::NakStorm                 ? 0.01
                                                               : 0.15;
        answer = chance(p);
        if (answer)
            payload = randomBytes(ep.maxPacket > 8 ? 8 + below(ep.maxPacket - 8) : ep.maxPacket);
    }
    if (!answer) {
        handshake(PID_NAK, false);
    } else {
        data(ep.toggle, payload, false);
        handshake(PID_ACK, true);
        ep.toggle ^= 1;
    }
    endTransaction();
}

// Start split of an interrupt IN: the hub takes the token and answers nothing.
void BusModel::startPeriodicSplit(int device, Endpoint& ep)
{
    Device& dev = devices[size_t(device)];
    split(false, dev, ET_INTERRUPT);
    token(PID_IN, dev, ep.address);
    endTransaction();
    PeriodicSplit ps;
    ps.device = device;
    ps.endpoint = ep.address;
    ps.due = frame + 2;
    splits.push_back(ps);
}

// Complete split: NYET while the hub has no result yet, then the device's NAK or data, which
// the host takes without a handshake.
void BusModel::completePeriodicSplit(PeriodicSplit& ps)
{
    Device& dev = devices[size_t(ps.device)];
    Endpoint* ep = dev.endpoint(ps.endpoint);
    split(true, dev, ET_INTERRUPT);
    token(PID_IN, dev, ps.endpoint);
    if (ps.attempts == 0 && chance(0.5)) {
        handshake(PID_NYET, false);
        ps.attempts = 1;
        ps.due = frame + 1;
    } else if (chance(0.8)) {
        handshake(PID_NAK, false);
        ps.attempts = -1;
    } else {
        data(ep->toggle, randomBytes(1 + below(ep->maxPacket)), false);
        ep->toggle ^= 1;
        ps.attempts = -1;
    }
    endTransaction();
}

void BusModel::runNonPeriodic()
{
    // How many control and bulk transactions one frame takes, beyond what fits.
    const bool unbounded = opt.profile == Profile::BulkHeavy || opt.profile == Profile::NakStorm;
    int budget = unbounded ? 1 << 30 : 6;
    for (;;) {
        if (host == Host::Running && control.empty() && bulk.empty() && cursor >= nextWorkload)
            planWorkload();
        bool progressed = false;
        if (!control.empty() && control.front().notBefore <= cursor && budget > 0
            && fits(devices[size_t(control.front().device)].maxPacket0)) {
            if (runControl(control.front())) {
                const ControlJob job = control.front();
                control.pop_front();
                if (!job.stalled)
                    requestCompleted(devices[size_t(job.device)], job.setup);
                if (host == Host::Enumerate)
                    nextEnumerationStep();
            }
            --budget;
            progressed = true;
        }
        for (size_t i = 0; i < bulk.size() && budget > 0;) {
            BulkJob& job = bulk[i];
            Device& dev = devices[size_t(job.device)];
            Endpoint* ep = dev.endpoint(job.endpoint);
            if (job.notBefore > cursor || ep->halted || !fits(ep->maxPacket)) {
                ++i;
                continue;
            }
            const bool done = runBulk(job);
            --budget;
            progressed = true;
            if (done)
                bulk.erase(bulk.begin() + long(i));
            else
                ++i;
        }
        if (!progressed || budget <= 0)
            break;
    }
}

// ---- control transfers ----

void BusModel::queueRequest(int device, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                            uint16_t wIndex, uint16_t wLength, uint64_t delay)
{
    ControlJob job;
    job.device = device;
    const uint8_t s[8] = {bmRequestType, bRequest, uint8_t(wValue), uint8_t(wValue >> 8),
                          uint8_t(wIndex), uint8_t(wIndex >> 8), uint8_t(wLength),
                          uint8_t(wLength >> 8)};
    std::memcpy(job.setup, s, 8);
    job.notBefore = cursor + delay;
    control.push_back(job);
}

// The host's enumeration of the attached device, one request after the other.
void BusModel::nextEnumerationStep()
{
    Device& dev = devices[size_t(target)];
    const uint64_t think = 50 * kUs + below(400) * kUs;
    const uint16_t total = get16(&dev.configDescriptor[2]);
    switch (enumStep++) {
    case 0: queueRequest(target, 0x80, GET_DESCRIPTOR, DESC_DEVICE << 8, 0, 64, 10 * kMs); break;
    case 1:
        // A second reset before the address is set.
        host = Host::Reset;
        hostUntil = cursor + 10 * kMs;
        break;
    case 2:
        queueRequest(target, 0x00, SET_ADDRESS, enumeratedAddress(opt.speed), 0, 0, 10 * kMs);
        break;
    case 3: queueRequest(target, 0x80, GET_DESCRIPTOR, DESC_DEVICE << 8, 0, 18, 2 * kMs); break;
    case 4: queueRequest(target, 0x80, GET_DESCRIPTOR, DESC_CONFIG << 8, 0, 9, think); break;
    case 5: queueRequest(target, 0x80, GET_DESCRIPTOR, DESC_CONFIG << 8, 0, total, think); break;
    case 6: queueRequest(target, 0x80, GET_DESCRIPTOR, DESC_STRING << 8, 0, 255, think); break;
    case 7:
    case 8:
    case 9:
        queueRequest(target, 0x80, GET_DESCRIPTOR, uint16_t((DESC_STRING << 8) | (enumStep - 7)),
                     LANG_EN_US, 255, think);
        break;
    case 10: queueRequest(target, 0x00, SET_CONFIGURATION, 1, 0, 0, think); break;
    default:
        host = Host::Running;
        nextWorkload = cursor + 5 * kMs;
        break;
    }
}

std::vector<uint8_t> BusModel::answerSetup(Device& dev, const uint8_t* setup, bool* stall)
{
    *stall = false;
    const uint16_t wValue = get16(setup + 2), wLength = get16(setup + 6);
    std::vector<uint8_t> answer;
    switch (setup[1]) {
    case GET_DESCRIPTOR: {
        const uint8_t type = wValue >> 8, index = wValue & 0xFF;
        if (type == DESC_DEVICE)
            answer = dev.deviceDescriptor;
        else if (type == DESC_CONFIG && index == 0)
            answer = dev.configDescriptor;
        else if (type == DESC_STRING && index < dev.strings.size())
            answer = dev.strings[index];
        else
            *stall = true;
        break;
    }
    case GET_STATUS: answer = {0, 0}; break;
    case SET_ADDRESS:
    case SET_CONFIGURATION:
    case CLEAR_FEATURE: break;
    default: *stall = true; break;
    }
    if (answer.size() > wLength)
        answer.resize(wLength);
    return answer;
}

void BusModel::requestCompleted(Device& dev, const uint8_t* setup)
{
    const uint16_t wValue = get16(setup + 2), wIndex = get16(setup + 4);
    switch (setup[1]) {
    case SET_ADDRESS: dev.address = uint8_t(wValue & 0x7F); break;
    case SET_CONFIGURATION:
        dev.configured = wValue != 0;
        for (Endpoint& ep : dev.endpoints) {
            ep.toggle = 0;
            ep.halted = false;
            ep.nextPoll = frame + 1;
        }
        break;
    case CLEAR_FEATURE:
        if ((setup[0] & 0x1F) == 2 && wValue == 0) {  // ENDPOINT_HALT
            if (Endpoint* ep = dev.endpoint(uint8_t(wIndex))) {
                ep->halted = false;
                ep->toggle = 0;
            }
        }
        break;
    default: break;
    }
}

// One transaction of a control transfer; true when the transfer is over.
bool BusModel::runControl(ControlJob& job)
{
    Device& dev = devices[size_t(job.device)];
    const uint16_t wLength = get16(job.setup + 6);
    const bool dataIn = (job.setup[0] & 0x80) && wLength > 0;
    switch (job.stage) {
    case 0: {
        token(PID_SETUP, dev, 0);
        data(0, std::vector<uint8_t>(job.setup, job.setup + 8), true);
        handshake(PID_ACK, false);
        endTransaction();
        job.response = answerSetup(dev, job.setup, &job.stalled);
        job.offset = 0;
        dev.ep0Toggle = 1;
        job.stage = dataIn ? 1 : 2;
        return false;
    }
    case 1: {
        token(PID_IN, dev, 0);
        if (job.stalled) {
            handshake(PID_STALL, false);
            endTransaction();
            return true;
        }
        if (chance(0.25)) {  // still preparing the answer
            handshake(PID_NAK, false);
            endTransaction();
            return false;
        }
        const size_t chunk = std::min<size_t>(dev.maxPacket0, job.response.size() - job.offset);
        data(dev.ep0Toggle,
             std::vector<uint8_t>(job.response.begin() + long(job.offset),
                                  job.response.begin() + long(job.offset + chunk)),
             false);
        handshake(PID_ACK, true);
        endTransaction();
        dev.ep0Toggle ^= 1;
        job.offset += chunk;
        if (chunk < dev.maxPacket0 || job.offset >= wLength)
            job.stage = 2;
        return false;
    }
    default:
        if (dataIn) {
            token(PID_OUT, dev, 0);
            data(1, {}, true);
            handshake(PID_ACK, false);
            endTransaction();
            return true;
        }
        token(PID_IN, dev, 0);
        if (job.stalled) {
            handshake(PID_STALL, false);
            endTransaction();
            return true;
        }
        if (chance(0.3)) {
            handshake(PID_NAK, false);
            endTransaction();
            return false;
        }
        data(1, {}, false);
        handshake(PID_ACK, true);
        endTransaction();
        return true;
    }
}

// ---- bulk transfers ----

void BusModel::planWorkload()
{
    const bool hs = opt.speed == Speed::High;
    const int dev = target;
    Device& d = devices[size_t(target)];
    Endpoint* out = d.endpoint(0x01);
    Endpoint* in = d.endpoint(0x82);
    if (!out || !in) {  // low speed: interrupt traffic only
        nextWorkload = ~uint64_t(0);
        return;
    }
    BulkJob job;
    job.device = dev;
    switch (opt.profile) {
    case Profile::EnumInterrupt:
        nextWorkload = ~uint64_t(0);
        return;
    case Profile::NakStorm:
        job.endpoint = in->address;
        job.remaining = size_t(1) << 40;
        bulk.push_back(job);
        return;
    case Profile::BulkHeavy:
        job.endpoint = out->address;
        job.remaining = 64 * 1024;
        bulk.push_back(job);
        job.endpoint = in->address;
        bulk.push_back(job);
        nextWorkload = cursor;
        return;
    case Profile::Mixed: {
        ++transfers;
        // A command written out, then the answer read back a moment later.
        job.endpoint = out->address;
        job.remaining = out->maxPacket * (1 + below(hs ? 16 : 8)) - (chance(0.5) ? below(out->maxPacket) : 0);
        if (chance(1.0 / 30))
            job.stallIn = int(below(4));
        bulk.push_back(job);
        job.endpoint = in->address;
        job.stallIn = -1;
        job.remaining = 1 + below(in->maxPacket * (hs ? 8 : 4));
        job.notBefore = cursor + kMs + below(2 * kMs);
        bulk.push_back(job);
        if (hs && chance(0.3)) {
            BulkJob sj;
            sj.device = 1;  // the full-speed device behind the hub
            sj.endpoint = 0x02;
            sj.remaining = 16 + below(240);
            bulk.push_back(sj);
        }
        nextWorkload = cursor + 20 * kMs + below(60 * kMs);
        return;
    }
    }
}

// One transaction of a bulk transfer; true when the transfer is over.
bool BusModel::runBulk(BulkJob& job)
{
    const bool hs = opt.speed == Speed::High;
    Device& dev = devices[size_t(job.device)];
    Endpoint& ep = *dev.endpoint(job.endpoint);
    const bool heavy = opt.profile == Profile::BulkHeavy;
    const double nakP = opt.profile == Profile::NakStorm ? 0.995 : heavy ? 0.01 : 0.15;

    auto stall = [&]() {
        handshake(PID_STALL, false);
        endTransaction();
        ep.halted = true;
        job.stallIn = -1;
        // The driver clears the halt and carries on.
        queueRequest(job.device, 0x02, CLEAR_FEATURE, 0, ep.address, 0, 200 * kUs);
        return false;
    };

    if (dev.viaSplit) {
        // Bulk OUT to the full-speed device through the hub.
        if (!job.splitPending) {
            const size_t chunk = std::min<size_t>(ep.maxPacket, job.remaining);
            split(false, dev, ET_BULK);
            token(PID_OUT, dev, ep.address);
            data(ep.toggle, randomBytes(chunk), true);
            if (chance(0.1)) {
                handshake(PID_NAK, false);  // no room in the hub's buffer
            } else {
                handshake(PID_ACK, false);
                job.splitPending = true;
                job.splitBytes = chunk;
                job.notBefore = cursor + period;
            }
            endTransaction();
            return false;
        }
        split(true, dev, ET_BULK);
        token(PID_OUT, dev, ep.address);
        if (chance(0.4)) {
            handshake(PID_NYET, false);
        } else if (chance(0.15)) {
            handshake(PID_NAK, false);  // the device refused it; start again
            job.splitPending = false;
        } else {
            handshake(PID_ACK, false);
            ep.toggle ^= 1;
            job.remaining -= job.splitBytes;
            job.splitPending = false;
        }
        endTransaction();
        return job.remaining == 0;
    }

    if (ep.in()) {
        token(PID_IN, dev, ep.address);
        if (job.stallIn == 0)
            return stall();
        if (chance(nakP)) {
            handshake(PID_NAK, false);
            endTransaction();
            return false;
        }
        const size_t chunk = std::min<size_t>(ep.maxPacket, job.remaining);
        data(ep.toggle, randomBytes(chunk), false);
        handshake(PID_ACK, true);
        endTransaction();
        ep.toggle ^= 1;
        job.remaining -= chunk;
        if (job.stallIn > 0)
            --job.stallIn;
        return job.remaining == 0 || chunk < ep.maxPacket;
    }

    if (hs && job.needPing) {
        token(PID_PING, dev, ep.address);
        if (chance(heavy ? 0.3 : 0.5)) {
            handshake(PID_NAK, false);
        } else {
            handshake(PID_ACK, false);
            job.needPing = false;
        }
        endTransaction();
        return false;
    }
    const size_t chunk = std::min<size_t>(ep.maxPacket, job.remaining);
    token(PID_OUT, dev, ep.address);
    data(ep.toggle, randomBytes(chunk), true);
    if (job.stallIn == 0)
        return stall();
    if (chance(nakP)) {
        handshake(PID_NAK, false);
        job.needPing = hs;
        endTransaction();
        return false;
    }
    // At high speed a device may take the packet but have no room for the next: NYET.
    const bool nyet = hs && chance(heavy ? 0.05 : 0.2);
    handshake(nyet ? PID_NYET : PID_ACK, false);
    endTransaction();
    job.needPing = nyet;
    ep.toggle ^= 1;
    job.remaining -= chunk;
    if (job.stallIn > 0)
        --job.stallIn;
    return job.remaining == 0;
}

}  // namespace busmodel
