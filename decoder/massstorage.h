// Bulk-only mass storage transport: command block and command status wrappers, SCSI names.
#pragma once

#include "detailblock.h"

#include <cstddef>
#include <cstdint>

namespace massstorage {

constexpr size_t kCbwLength = 31;
constexpr size_t kCswLength = 13;

// Name of a SCSI operation code ("READ(10)"); "" for one this decoder does not name.
const char* scsiOperationName(uint8_t op);

// A 31-byte packet beginning "USBC": the "Command Block Wrapper" block; false otherwise.
bool decodeCbw(const uint8_t* p, size_t n, DetailBlock& out);
// A 13-byte packet beginning "USBS": the "Command Status Wrapper" block; false otherwise.
bool decodeCsw(const uint8_t* p, size_t n, DetailBlock& out);

}  // namespace massstorage
