// USB class codes and their names; what each class means is its class decoder's (classes/).
#pragma once

#include <cstdint>

namespace usbclass {

constexpr uint8_t kAudio = 0x01;
constexpr uint8_t kCdc = 0x02;
constexpr uint8_t kHid = 0x03;
constexpr uint8_t kMassStorage = 0x08;
constexpr uint8_t kHub = 0x09;
constexpr uint8_t kCdcData = 0x0A;

// Class not known: no descriptor said it.
constexpr int kUnknown = -1;

// Name of a device or interface class code; "" for a code without one.
const char* className(unsigned cls);

constexpr const char kVendorRequest[] = "Vendor Request";

}  // namespace usbclass
