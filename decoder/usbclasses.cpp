// Class names and the request tables of the HID, mass storage, CDC and hub classes.
#include "usbclasses.h"

#include <cstddef>

namespace usbclass {

namespace {

struct CodeName {
    unsigned code;
    const char* name;
};

constexpr CodeName kClassNames[] = {
    {0x01, "Audio"},          {0x02, "Communications and CDC Control"}, {0x03, "HID"},
    {0x05, "Physical"},       {0x06, "Imaging"},        {0x07, "Printer"},
    {0x08, "Mass Storage"},   {0x09, "Hub"},            {0x0A, "CDC-Data"},
    {0x0B, "Smart Card"},     {0x0D, "Content Security"}, {0x0E, "Video"},
    {0x0F, "Personal Healthcare"}, {0x10, "Audio/Video Devices"}, {0x11, "Billboard"},
    {0xDC, "Diagnostic Device"}, {0xE0, "Wireless Controller"}, {0xEF, "Miscellaneous"},
    {0xFE, "Application Specific"}, {0xFF, "Vendor Specific"},
};

constexpr CodeName kHidRequests[] = {
    {0x01, "Get Report"}, {0x02, "Get Idle"}, {0x03, "Get Protocol"},
    {0x09, "Set Report"}, {0x0A, "Set Idle"}, {0x0B, "Set Protocol"},
};

constexpr CodeName kMassStorageRequests[] = {
    {0xFE, "Get Max LUN"}, {0xFF, "Bulk-Only Mass Storage Reset"},
};

constexpr CodeName kCdcRequests[] = {
    {0x00, "Send Encapsulated Command"}, {0x01, "Get Encapsulated Response"},
    {0x20, "Set Line Coding"},           {0x21, "Get Line Coding"},
    {0x22, "Set Control Line State"},    {0x23, "Send Break"},
};

constexpr CodeName kHubRequests[] = {
    {0x00, "Get Status"},     {0x01, "Clear Feature"}, {0x03, "Set Feature"},
    {0x06, "Get Descriptor"}, {0x07, "Set Descriptor"}, {0x08, "Clear TT Buffer"},
    {0x09, "Reset TT"},       {0x0A, "Get TT State"},   {0x0B, "Stop TT"},
};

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
    return find(kClassNames, cls, "");
}

const char* classRequestName(int cls, uint8_t bRequest)
{
    switch (cls) {
    case kHid:
        return find(kHidRequests, bRequest, kClassRequest);
    case kMassStorage:
        return find(kMassStorageRequests, bRequest, kClassRequest);
    case kCdc:
    case kCdcData:
        return find(kCdcRequests, bRequest, kClassRequest);
    case kHub:
        return find(kHubRequests, bRequest, kClassRequest);
    default:
        return kClassRequest;
    }
}

}  // namespace usbclass
