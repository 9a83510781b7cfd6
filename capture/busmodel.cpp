// The bus generator: frames with SOFs and the bus cursor, timing, emitting packets, random
// numbers and the frame's schedule of control and bulk work. What the traffic is lives in
// busmodel_devices.cpp (the devices), busmodel_control.cpp (enumeration and control
// transfers), busmodel_periodic.cpp (interrupt polling and periodic splits) and
// busmodel_bulk.cpp (bulk workload and transfers).
#include "busmodel.h"
#include "busmodel_internal.h"

#include <algorithm>
#include <cmath>

namespace busmodel {

using namespace detail;

BusModel::Endpoint* BusModel::Device::endpoint(uint8_t endpointAddress)
{
    for (Endpoint& e : endpoints)
        if (e.address == endpointAddress)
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

BusModel::BusModel(const Options& options) : opt(options), rng(options.seed * 0x2545F4914F6CDD1Dull + 0x1234567)
{
    period = opt.speed == Speed::High ? 125 * kUs : kMs;
    frameBase = uint16_t(random() & 0x7FF);
    cursor = opt.startTime;
    makeDevices();
    // The device attaches a little after the capture starts.
    host = Host::Idle;
    hostUntil = opt.startTime + 20 * kMs;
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
    const double nsPerBit = opt.speed == Speed::High   ? 1e9 / 480e6
                            : opt.speed == Speed::Full ? 1e9 / 12e6
                                                       : 1e9 / 1.5e6;
    return uint64_t(std::llround(bits * nsPerBit));
}

// SYNC, the bits with stuffing (a zero after every six ones), and EOP.
namespace {

// Bit stuffing a byte at a time: for a run of ones entering a byte (0 to 5) and the byte, the
// stuffed bits inside it (high nibble) and the run of ones leaving it (low nibble). The wire
// sends each byte's bits from the lowest up; six ones in a row take a stuffed zero after them.
struct StuffTable {
    uint8_t entry[6][256];
    StuffTable()
    {
        for (int in = 0; in < 6; ++in)
            for (int b = 0; b < 256; ++b) {
                int ones = in, stuffed = 0;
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
                entry[in][b] = uint8_t(stuffed << 4 | ones);
            }
    }
};

}  // namespace

uint64_t BusModel::packetNanos(const std::vector<uint8_t>& bytes) const
{
    const bool hs = opt.speed == Speed::High;
    static const StuffTable kStuff;
    unsigned ones = 1;  // SYNC ends in a one
    size_t stuffed = 0;
    for (uint8_t b : bytes) {
        const uint8_t e = kStuff.entry[ones][b];
        stuffed += e >> 4;
        ones = e & 0x0F;
    }
    const double bits = (hs ? 32 : 8) + 8.0 * double(bytes.size()) + double(stuffed) + (hs ? 8 : 3);
    return bitsToNanos(bits);
}

uint64_t BusModel::transactionNanos(size_t payload) const
{
    const bool hs = opt.speed == Speed::High;
    const double sync = hs ? 32 : 8, eop = hs ? 8 : 3, gap = hs ? 90 : 7;
    const double bits = 4 * (sync + eop + gap) + 8.0 * (4 + 3 + 1) + 8.0 * double(payload) * 7 / 6 + (hs ? 300 : 40);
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
    default: break;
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

// ---- the frame's control and bulk work ----

void BusModel::runNonPeriodic()
{
    // How many control and bulk transactions one frame takes, beyond what fits.
    const bool unbounded = opt.profile == Profile::BulkHeavy || opt.profile == Profile::NakStorm;
    int budget = unbounded ? 1 << 30 : 6;
    for (;;) {
        if (host == Host::Running && control.empty() && bulk.empty() && cursor >= nextWorkload)
            planWorkload();
        bool progressed = false;
        if (!control.empty() && control.front().notBefore <= cursor && budget > 0 &&
            fits(devices[size_t(control.front().device)].maxPacket0)) {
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

}  // namespace busmodel
