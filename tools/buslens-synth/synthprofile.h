// The synthetic-capture profiles: names on the command line and the bus model setting of each.
#pragma once

#include "busmodel.h"
#include "usbrecords.h"

#include <cstring>
#include <string>
#include <vector>

namespace synth {

// Plain pointers and enums keep this an aggregate, so the table below can be constexpr; its
// initialisers follow the member order.
struct ProfileSetting {
    const char* name;
    busmodel::Speed speed;
    busmodel::Profile profile;
    const char* description;
};

constexpr ProfileSetting kProfiles[] = {
    {"hs-bulk", busmodel::Speed::High, busmodel::Profile::BulkHeavy, "high speed, bulk IN and OUT back to back"},
    {"fs-enum-int", busmodel::Speed::Full, busmodel::Profile::EnumInterrupt,
     "full speed, enumeration, then interrupt IN polling"},
    {"nak-storm", busmodel::Speed::High, busmodel::Profile::NakStorm,
     "high speed, bulk IN retried on NAK back to back"},
    {"mixed", busmodel::Speed::High, busmodel::Profile::Mixed, "high speed: interrupt, bulk, NAK, STALL, PING, SPLIT"},
};

// Matches the exact, case-sensitive name, so "Mixed" finds nothing and gives nullptr. A found
// pointer refers into the static table and needs no freeing.
inline const ProfileSetting* findProfile(const std::string& name)
{
    for (const ProfileSetting& p : kProfiles)
        if (name == p.name)
            return &p;
    return nullptr;
}

// The first n packets the bus model produces for this profile and seed.
inline std::vector<UsbPacket> generate(const ProfileSetting& setting, uint64_t seed, size_t n)
{
    busmodel::Options options;
    options.speed = setting.speed;
    options.profile = setting.profile;
    options.seed = seed;
    // One model serves the whole run, so each next() continues the same bus traffic. It isn't told
    // n, which only sets how many packets are taken.
    busmodel::BusModel model(options);
    std::vector<UsbPacket> packets(n);
    for (UsbPacket& out : packets) {
        // The fields are copied into the vector's own element before the next call to next(), so
        // the result doesn't depend on the model, which ends with this function.
        const busmodel::Packet& p = model.next();
        out.timestamp = p.timestamp;
        out.length = int32_t(p.bytes.size());
        out.bytes = p.bytes;
    }
    return packets;
}

}  // namespace synth
