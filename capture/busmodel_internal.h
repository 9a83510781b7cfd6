// What the parts of the bus model share: PIDs, time units, request codes and field readers.
// Private to the model's files.
#pragma once

#include <cstdint>

namespace busmodel {
namespace detail {

constexpr uint8_t PID_OUT = 0xE1, PID_IN = 0x69, PID_SETUP = 0x2D, PID_PING = 0xB4;
constexpr uint8_t PID_DATA0 = 0xC3, PID_DATA1 = 0x4B;
constexpr uint8_t PID_ACK = 0xD2, PID_NAK = 0x5A, PID_STALL = 0x1E, PID_NYET = 0x96;

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kUs = 1000;

// Standard requests the host makes.
constexpr uint8_t GET_STATUS = 0, CLEAR_FEATURE = 1, SET_ADDRESS = 5, GET_DESCRIPTOR = 6, SET_CONFIGURATION = 9;
constexpr uint8_t DESC_DEVICE = 1, DESC_CONFIG = 2, DESC_STRING = 3;
constexpr uint16_t LANG_EN_US = 0x0409;

// Split transaction endpoint types.
constexpr uint8_t ET_BULK = 2, ET_INTERRUPT = 3;

inline uint16_t get16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

}  // namespace detail
}  // namespace busmodel
