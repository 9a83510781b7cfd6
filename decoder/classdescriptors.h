// Decoders of the USB 2.0 descriptors beyond the five standard ones, and the way to the class
// descriptors of the registered classes.
#pragma once

#include "classdecoder.h"
#include "detailblock.h"

#include <cstddef>
#include <cstdint>

class ClassStates;

namespace classdesc {

constexpr uint8_t kDeviceQualifier = 0x06;
constexpr uint8_t kInterfaceAssociation = 0x0B;
constexpr uint8_t kBos = 0x0F;
constexpr uint8_t kDeviceCapability = 0x10;

// Decodes the descriptor at p (n bytes: its bLength, or fewer when the data ends first) into
// out and returns true, or returns false when its type is not one decoded here or by the class
// of the interface it follows (interfaceCode, not known outside an interface). full, when
// given, gets the length of the descriptor's form with all its fields (2 when it has none
// fixed). A class decoder's state is taken from states when given; address and interface say
// where the descriptor came from.
bool decode(const uint8_t* p, size_t n, const ClassCode& interfaceCode, DetailBlock& out, size_t* full = nullptr,
            ClassStates* states = nullptr, uint8_t address = 0, int interface = -1);

// The length of a descriptor of this type with all its fields, for the standard types of a
// fixed length; 2 for the others.
constexpr size_t standardLength(uint8_t type)
{
    return type == kInterfaceAssociation ? 8
           : type == kDeviceQualifier    ? 10
           : type == kBos                ? 5
           : type == kDeviceCapability   ? 3
                                         : 2;
}

}  // namespace classdesc
