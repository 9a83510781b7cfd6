// Decoding of collected control data: the descriptors of a descriptor request's data stage, a
// HID report descriptor, and the wrappers of bulk-only mass storage.
#pragma once

#include "usbrecords.h"

#include <cstddef>
#include <cstdint>

class dataParse;

namespace descriptorstage {

// A standard GET_DESCRIPTOR of a HID report descriptor: one block of items, not a chain.
bool isReportRequest(const SetupDataPackage& setup);

// Decodes the collected data stage (length bytes) of the descriptor request setup sent to
// address: a HID report descriptor as one block, anything else descriptor by descriptor. The
// blocks go to p's parse view, what they say to its device and endpoint tables.
void decode(dataParse& p, uint8_t address, const SetupDataPackage& setup, const uint8_t* data,
            size_t length);

// The payload of a bulk data packet on endpoint (number) of address, sent IN or OUT: a command
// wrapper (OUT) or status wrapper (IN) when the endpoint belongs to a bulk-only mass storage
// interface.
void massStoragePacket(dataParse& p, uint8_t address, uint8_t endpoint, bool in,
                       const uint8_t* payload, size_t length);

}  // namespace descriptorstage
