// Traffic for the benchmarks: packets of the bus model's profiles, generated once per run.
#pragma once

#include "synthprofile.h"

#include <map>
#include <string>
#include <vector>

namespace benchdata {

// The first n packets of the named profile with seed 1, kept for the whole run.
inline const std::vector<UsbPacket>& corpus(const char* profile, size_t n)
{
    static std::map<std::pair<std::string, size_t>, std::vector<UsbPacket>> cache;
    auto key = std::make_pair(std::string(profile), n);
    auto it = cache.find(key);
    if (it == cache.end())
        it = cache.emplace(key, synth::generate(*synth::findProfile(profile), 1, n)).first;
    return it->second;
}

// Resident memory of the process now, in bytes.
size_t residentBytes();

}  // namespace benchdata
