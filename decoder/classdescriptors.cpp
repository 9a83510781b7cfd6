// Interface association, device qualifier, BOS and device capability descriptors as detail
// blocks, with the field names the bus gives them; the class descriptors go to their classes.
#include "classdescriptors.h"

#include "classregistry.h"
#include "usbclasses.h"

#include <cstdio>

namespace classdesc {

namespace {

// Turns one descriptor into a detail block. decode chooses by the type byte at offset 1: four
// types are written by the functions here, and other types go to the class registry together with
// the interface's code, number and address. The functions here read through a ByteReader over the
// bytes that arrived and check its bounds before each field, so a truncated descriptor gives a
// shorter block.
void interfaceAssociation(const ByteReader& r, DetailBlock& out)
{
    DetailWriter w = DetailWriter::descriptor(out, r, "Interface Association Descriptor");
    static const char* const fields[] = {"bFirstInterface",   "bInterfaceCount",   "bFunctionClass",
                                         "bFunctionSubClass", "bFunctionProtocol", "iFunction"};
    // The six fields are consecutive single bytes from offset 2, so the loop ends at the first one
    // that did not arrive. Index 2, at offset 4, is the class code and also gets its name.
    for (size_t i = 0; i < 6 && r.has(2 + i, 1); ++i)
        w.hex2(fields[i], r.u8(2 + i), i == 2 ? usbclass::className(r.u8(2 + i)) : "");
}

void deviceQualifier(const ByteReader& r, DetailBlock& out)
{
    DetailWriter w = DetailWriter::descriptor(out, r, "Device Qualifier Descriptor");
    if (r.has(2, 2))
        w.hex4("bcdUSB", r.u16(2));
    static const char* const fields[] = {"bDeviceClass",    "bDeviceSubClass",    "bDeviceProtocol",
                                         "bMaxPacketSize0", "bNumConfigurations", "bReserved"};
    // bcdUSB fills offsets 2 and 3, so these single bytes start at 4; the first is the class code.
    for (size_t i = 0; i < 6 && r.has(4 + i, 1); ++i)
        w.hex2(fields[i], r.u8(4 + i), i == 0 ? usbclass::className(r.u8(4)) : "");
}

void bos(const ByteReader& r, DetailBlock& out)
{
    DetailWriter w = DetailWriter::descriptor(out, r, "BOS Descriptor");
    if (r.has(2, 2))
        w.hex4("wTotalLength", r.u16(2));
    if (r.has(4, 1))
        w.dec("bNumDeviceCaps", r.u8(4));
}

std::string uuidText(const uint8_t* p)
{
    // The first three groups are little-endian on the wire.
    char s[40];
    // Bytes 00 to 0f print as 03020100-0504-0706-0809-0a0b0c0d0e0f. The caller must have checked
    // that 16 bytes are there; the 36 characters and terminator fit in s.
    snprintf(s, sizeof s, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", p[3], p[2], p[1],
             p[0], p[5], p[4], p[7], p[6], p[8], p[9], p[10], p[11], p[12], p[13], p[14], p[15]);
    return s;
}

void deviceCapability(const ByteReader& r, DetailBlock& out)
{
    DetailWriter w = DetailWriter::descriptor(out, r, "Device Capability Descriptor");
    if (!r.has(2, 1))
        return;
    static const char* const kTypes[] = {
        "", "Wireless USB", "USB 2.0 Extension", "SuperSpeed USB", "Container ID", "Platform"};
    const unsigned type = r.u8(2);
    w.hex2("bDevCapabilityType", type, type < 6 ? kTypes[type] : "");
    // A known type whose fields did not all arrive fails its length test and falls through to the
    // raw bytes at the end.
    if (type == 2 && r.has(3, 4)) {
        const uint32_t a = r.u32(3);
        w.hex8("bmAttributes", a);
        // LPM is bit 1: attributes of 0x6 give 1.
        w.hex2("     LPM", (a >> 1) & 1, supportedText(a & 2));
    } else if (type == 3 && r.has(3, 7)) {
        w.hex2("bmAttributes", r.u8(3));
        w.hex4("wSpeedsSupported", r.u16(4));
        w.hex2("bFunctionalitySupport", r.u8(6));
        w.hex2("bU1DevExitLat", r.u8(7));
        w.hex4("wU2DevExitLat", r.u16(8));
    } else if (type == 4 && r.has(3, 17)) {
        // The 17 bytes checked are this one at offset 3 and the UUID at 4 to 19, which is why
        // capability data starts at 20.
        w.hex2("bReserved", r.u8(3));
        w.text("ContainerID", uuidText(r.p + 4));
    } else if (type == 5 && r.has(3, 17)) {
        w.hex2("bReserved", r.u8(3));
        w.text("PlatformCapabilityUUID", uuidText(r.p + 4));
        if (r.size > 20)
            w.text("CapabilityData", hexBytes(r.p + 20, r.size - 20));
    } else if (r.size > 3) {
        w.text("data", hexBytes(r.p + 3, r.size - 3));
    }
}

}  // namespace

// Returns false when fewer than two bytes arrived or the registry does not decode the type; *full
// is then left unwritten. full may be null.
bool decode(const uint8_t* p, size_t n, const ClassCode& interfaceCode, DetailBlock& out, size_t* full,
            ClassStates* states, uint8_t address, int interface)
{
    if (n < 2)
        return false;
    const ByteReader r{p, n};
    switch (p[1]) {
    case kInterfaceAssociation: interfaceAssociation(r, out); break;
    case kDeviceQualifier: deviceQualifier(r, out); break;
    case kBos: bos(r, out); break;
    case kDeviceCapability: deviceCapability(r, out); break;
    default: {
        // The class descriptors: what a type code means is the class's to say.
        ClassContext c;
        c.address = address;
        c.code = interfaceCode;
        c.interface = interface;
        // Starts at the two header bytes, and stays there unless the class decoder reports a
        // longer full form.
        size_t length = 2;
        if (!classregistry::decodeDescriptor(c, states, p, n, out, length))
            return false;
        if (full)
            *full = length;
        return true;
    }
    }
    if (full)
        *full = standardLength(p[1]);
    return true;
}

}  // namespace classdesc
