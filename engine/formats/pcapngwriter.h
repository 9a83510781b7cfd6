// Writing pcapng files of raw USB 2.0 packets: one section, one interface, one block a packet.
#pragma once

#include "capturefile.h"

namespace capturefile {

// Writes packets as pcapng: a section header, an interface description of link type 288 with
// nanosecond time stamps, and an enhanced packet block per packet, all little-endian. An
// existing file is replaced only once the new one has been written completely. Every packet's
// time gets startTime added: the file holds wall-clock times.
Result writePcapng(const QString& path, const PacketSource& packets, uint64_t startTime = 0);
Result writePcapng(const QString& path, const std::vector<UsbPacket>& packets, uint64_t startTime = 0);

}  // namespace capturefile
