// Periodic traffic: interrupt polling, and the start and complete splits of a full-speed
// interrupt endpoint behind the high-speed hub.
#include "busmodel.h"
#include "busmodel_internal.h"

namespace busmodel {

using namespace detail;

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
        const double p = opt.profile == Profile::EnumInterrupt ? 0.3 : opt.profile == Profile::NakStorm ? 0.01 : 0.15;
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

}  // namespace busmodel
