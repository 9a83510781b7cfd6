// Decoding of collected control data and endpoint payloads: the descriptors of a descriptor
// request's data stage, and what the class decoders take.
#pragma once

#include "usbrecords.h"

#include <cstddef>
#include <cstdint>

class dataParse;

namespace descriptorstage {

// Whether the data stage of request setup, sent to address, is decoded once collected: a
// chain of descriptors, or one structure that the class of the request's interface decodes.
bool decodesDataStage(dataParse& p, uint8_t address, const SetupDataPackage& setup);

// Decodes the collected data stage (length bytes) of request setup sent to address: a chain
// descriptor by descriptor, or the class's structure as one block. The blocks go to p's parse
// view, what they say to its device and endpoint tables.
void decode(dataParse& p, uint8_t address, const SetupDataPackage& setup, const uint8_t* data, size_t length);

// The payload of a bulk, interrupt or isochronous data packet (transferType 1..3) on endpoint
// (number) of address, sent IN or OUT: for the class decoder of the interface that owns the
// endpoint.
void endpointPayload(dataParse& p, uint8_t address, uint8_t endpoint, unsigned transferType, bool in,
                     const uint8_t* payload, size_t length);

}  // namespace descriptorstage
