// The capture memory limit: how much memory the packets of one capture may take.
#pragma once

#include "usbrecords.h"

#include <QString>

#include <cstdint>

namespace capturelimit {

// Physical memory of the machine, in bytes (0 if it cannot be told).
uint64_t physicalMemory();

// The limit in force: the one set with setLimit(), else BUSLENS_CAPTURE_LIMIT_MB (megabytes,
// a whole number above 0), else half of the physical memory. A value of the variable that is
// no such number is reported on standard error, once per process, in one line that names the
// limit used instead.
uint64_t limit();
uint64_t limitMegabytes();

// The process's resident memory in bytes (0 if it cannot be told).
uint64_t residentBytes();

// Sets the limit in bytes; 0 goes back to the environment's or the default one.
void setLimit(uint64_t bytes);

// What the limit would be without setLimit(): the environment's or half the physical memory.
uint64_t defaultLimit();

// BUSLENS_CAPTURE_LIMIT_MB as read: present, its limit in bytes (0 when absent or bad) and,
// for a bad value, what is wrong with it.
struct EnvironmentSetting {
    bool present = false;
    uint64_t bytes = 0;
    QString problem;
};
EnvironmentSetting environmentSetting();

// Memory one stored packet takes beyond its slot in the store: its bytes.
inline uint64_t packetBytes(const UsbPacket& p)
{
    return p.bytes.capacity();
}

}  // namespace capturelimit
