// Reading a capture file for the library's replay setting: ".zemta" or pcap/pcapng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vidadezova {

struct RecordedPacket {
    uint64_t timestamp = 0;  // nanoseconds
    std::vector<uint8_t> bytes;
};

// Reads every packet of path. The format is told by the file's first bytes: the pcap and
// pcapng magic numbers, anything else is taken as ".zemta". On failure returns false with a
// one-line reason in error and leaves packets empty.
bool readCapture(const std::string& path, std::vector<RecordedPacket>& packets, std::string& error);

}  // namespace vidadezova
