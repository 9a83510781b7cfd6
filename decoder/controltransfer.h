// The control-transfer walker: what one data packet does to the transfer that collects it
// (its stage, the bytes kept and counted), apart from the decoder's state.
#pragma once

#include "usbrecords.h"

#include <cstdint>

namespace controltransfer {

// The transfer as the packet finds it.
struct Collecting {
    bool control = false;     // collected up to its request's wLength
    bool afterSetup = false;  // the packet answers a SETUP token (the request itself)
    uint8_t stage = 0;        // a TransferStage
    uint16_t expected = 0;    // wLength of a control transfer's request
    uint16_t length = 0;      // bytes collected so far
    int maxPacketSize = 0;
};

// What the packet did.
struct Step {
    uint8_t stage = 0;      // the stage after it
    int kept = 0;           // payload bytes appended at `length`
    int dropped = 0;        // payload bytes counted but not kept
    bool filled = false;    // the collection reached `expected` with this packet
    bool shortEnd = false;  // a zero-length packet ended a data stage shorter than asked
};

// The most a transfer keeps; bytes beyond are counted, not kept.
constexpr uint32_t kMaxKept = 0xFFFF;

// A data packet with payload bytes (below 0: a packet too short to carry its CRC). Only a
// running transfer collects: the stage of any other stays as it is.
Step collect(const Collecting& t, int payload);

// The DATA0 stage of a SETUP: the 8 request bytes between PID and CRC.
constexpr bool isRequestPacket(uint8_t pid, int length)
{
    return pid == Pid::DATA0 && length == 11;
}

}  // namespace controltransfer
