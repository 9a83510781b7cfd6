// The names of the class codes.
#include "usbclasses.h"

#include <cstddef>

namespace usbclass {

namespace {

// Maps a class code to its name by searching a constant table, whose length comes from the array
// type. The codes have gaps, such as 0x04 and 0x0C, so they cannot index the table directly. The
// first match wins, and a miss returns the caller's fallback.
struct CodeName {
    unsigned code;
    const char* name;
};

// clang-format off
constexpr CodeName kClassNames[] = {
    {0x01, "Audio"},          {0x02, "Communications and CDC Control"}, {0x03, "HID"},
    {0x05, "Physical"},       {0x06, "Imaging"},        {0x07, "Printer"},
    {0x08, "Mass Storage"},   {0x09, "Hub"},            {0x0A, "CDC-Data"},
    {0x0B, "Smart Card"},     {0x0D, "Content Security"}, {0x0E, "Video"},
    {0x0F, "Personal Healthcare"}, {0x10, "Audio/Video Devices"}, {0x11, "Billboard"},
    {0xDC, "Diagnostic Device"}, {0xE0, "Wireless Controller"}, {0xEF, "Miscellaneous"},
    {0xFE, "Application Specific"}, {0xFF, "Vendor Specific"},
};
// clang-format on

template <size_t N>
const char* find(const CodeName (&table)[N], unsigned code, const char* otherwise)
{
    for (const CodeName& e : table)
        if (e.code == code)
            return e.name;
    return otherwise;
}

}  // namespace

const char* className(unsigned cls)
{
    // The empty fallback means callers never get a null pointer.
    return find(kClassNames, cls, "");
}

}  // namespace usbclass
