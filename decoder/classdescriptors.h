// Decoders of the class and USB 2.0 descriptors beyond the five standard ones.
#pragma once

#include "detailblock.h"

#include <cstddef>
#include <cstdint>

namespace classdesc {

constexpr uint8_t kDeviceQualifier = 0x06;
constexpr uint8_t kInterfaceAssociation = 0x0B;
constexpr uint8_t kBos = 0x0F;
constexpr uint8_t kDeviceCapability = 0x10;
constexpr uint8_t kHid = 0x21;
constexpr uint8_t kHidReport = 0x22;
constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kHub = 0x29;

// Decodes the descriptor at p (n bytes: its bLength, or fewer when the data ends first) into
// out and returns true, or returns false when its type is not one decoded here. A HID
// descriptor is decoded after an interface of class HID (or of an unknown class), a CDC
// functional descriptor after one of class CDC or CDC data: other classes give both type
// codes other meanings. interfaceClass is usbclass::kUnknown outside an interface.
bool decode(const uint8_t* p, size_t n, int interfaceClass, DetailBlock& out);

// The length of a descriptor of this type with all its fields, for the types of a fixed
// length (a HID descriptor with one class descriptor); 2 for the others.
constexpr size_t standardLength(uint8_t type)
{
    return type == kHid ? 9 : type == kInterfaceAssociation ? 8 : type == kDeviceQualifier ? 10
           : type == kBos ? 5 : type == kDeviceCapability ? 3 : 2;
}

// Whether a GET_DESCRIPTOR or SET_DESCRIPTOR of this type carries descriptors to walk.
constexpr bool isWalkedType(uint8_t type)
{
    return type < 0x20 || type == kHid || type == kCsInterface || type == kHub;
}

}  // namespace classdesc
