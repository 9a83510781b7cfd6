// Bulk traffic: the workload of the chosen profile and one transaction of a bulk transfer at a
// time, with NAK, NYET, PING, STALL and SPLIT.
#include "busmodel.h"
#include "busmodel_internal.h"

#include <algorithm>

namespace busmodel {

using namespace detail;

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
    case Profile::EnumInterrupt: nextWorkload = ~uint64_t(0); return;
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

// Bulk OUT to the full-speed device through the hub: a start split with the data, then complete
// splits until the device's answer comes back.
bool BusModel::runSplitBulk(BulkJob& job, Device& dev, Endpoint& ep)
{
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

    if (dev.viaSplit)
        return runSplitBulk(job, dev, ep);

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
