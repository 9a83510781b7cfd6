// USB class codes: their names and the names of their class requests.
#pragma once

#include <cstdint>

namespace usbclass {

constexpr uint8_t kAudio = 0x01;
constexpr uint8_t kCdc = 0x02;
constexpr uint8_t kHid = 0x03;
constexpr uint8_t kMassStorage = 0x08;
constexpr uint8_t kHub = 0x09;
constexpr uint8_t kCdcData = 0x0A;
// Bulk-only transport, the mass storage interface protocol this decoder follows.
constexpr uint8_t kBulkOnlyProtocol = 0x50;

// Class not known: no descriptor said it.
constexpr int kUnknown = -1;

// Name of a device or interface class code; "" for a code without one.
const char* className(unsigned cls);

// Name of a class request (bmRequestType type 1) of class cls; "Class Request" for a code
// the class does not define or a class without a table (kUnknown included).
const char* classRequestName(int cls, uint8_t bRequest);

constexpr const char kVendorRequest[] = "Vendor Request";
constexpr const char kClassRequest[] = "Class Request";

}  // namespace usbclass
