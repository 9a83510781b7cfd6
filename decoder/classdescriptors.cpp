// HID, hub, CDC functional, interface association, device qualifier, BOS and device
// capability descriptors as detail blocks, with the field names the bus and its classes give them.
#include "classdescriptors.h"

#include "usbclasses.h"

#include <cstdio>

namespace classdesc {

namespace {

std::string format(const char* f, unsigned v)
{
    char s[48];
    snprintf(s, sizeof s, f, v);
    return s;
}

const char* yesNo(bool b) { return b ? "Supported" : "Not Supported"; }

void hidDescriptor(const ByteReader& r, DetailBlock& out)
{
    out.name = "HID Descriptor";
    DetailWriter w(out);
    w.dec("bLength", r.u8(0));
    w.hex2("bDescriptorType", r.u8(1), "HID Descriptor");
    if (r.has(2, 2))
        w.hex4("bcdHID", r.u16(2));
    if (r.has(4, 1))
        w.hex2("bCountryCode", r.u8(4), r.u8(4) == 0 ? "Not Supported" : "");
    if (!r.has(5, 1))
        return;
    w.dec("bNumDescriptors", r.u8(5));
    for (size_t i = 0, off = 6; i < r.u8(5) && r.has(off, 3); ++i, off += 3) {
        const unsigned type = r.u8(off);
        w.hex2("bDescriptorType", type, type == kHidReport ? "HID Report" : type == 0x23 ? "HID Physical" : "");
        w.dec("wDescriptorLength", r.u16(off + 1));
    }
}

void hubDescriptor(const ByteReader& r, DetailBlock& out)
{
    out.name = "Hub Descriptor";
    DetailWriter w(out);
    w.dec("bDescLength", r.u8(0));
    w.hex2("bDescriptorType", r.u8(1), "Hub Descriptor");
    if (!r.has(2, 1))
        return;
    const unsigned ports = r.u8(2);
    w.dec("bNbrPorts", ports);
    if (r.has(3, 2)) {
        const unsigned c = r.u16(3);
        static const char* const power[] = {"Ganged", "Individual", "No Power Switching", "No Power Switching"};
        static const char* const current[] = {"Global", "Individual", "No Protection", "No Protection"};
        w.hex4("wHubCharacteristics", c);
        w.hex2("     Power Switching Mode", c & 3, power[c & 3]);
        w.hex2("     Compound Device", (c >> 2) & 1, (c & 4) ? "Compound" : "Not Compound");
        w.hex2("     Over-current Protection Mode", (c >> 3) & 3, current[(c >> 3) & 3]);
        w.hex2("     TT Think Time", (c >> 5) & 3, format("%u FS bit times", 8 * (((c >> 5) & 3) + 1)));
        w.hex2("     Port Indicators", (c >> 7) & 1, yesNo(c & 0x80));
    }
    if (r.has(5, 1))
        w.dec("bPwrOn2PwrGood", r.u8(5), format("%u ms", 2 * r.u8(5)));
    if (r.has(6, 1))
        w.dec("bHubContrCurrent", r.u8(6), format("%u mA", r.u8(6)));
    // A bit per port and one for the hub, rounded up to whole bytes; the mask fills the rest.
    const size_t removable = (ports + 1 + 7) / 8;
    if (r.has(7, 1)) {
        const size_t n = r.has(7, removable) ? removable : r.size - 7;
        w.text("DeviceRemovable", hexBytes(r.p + 7, n));
    }
    if (r.size > 7 + removable)
        w.text("PortPwrCtrlMask", hexBytes(r.p + 7 + removable, r.size - 7 - removable));
}

void cdcFunctional(const ByteReader& r, DetailBlock& out)
{
    DetailWriter w(out);
    const unsigned subtype = r.has(2, 1) ? r.u8(2) : 0xFFFF;
    struct Subtype {
        unsigned code;
        const char* name;
    };
    static const Subtype kSubtypes[] = {
        {0x00, "Header Functional Descriptor"},
        {0x01, "Call Management Functional Descriptor"},
        {0x02, "Abstract Control Management Functional Descriptor"},
        {0x06, "Union Functional Descriptor"},
    };
    const char* name = "";
    for (const Subtype& s : kSubtypes)
        if (s.code == subtype)
            name = s.name;
    out.name = *name ? name : "CDC Functional Descriptor";
    w.dec("bFunctionLength", r.u8(0));
    w.hex2("bDescriptorType", r.u8(1), "CS_INTERFACE");
    if (!r.has(2, 1))
        return;
    w.hex2("bDescriptorSubtype", subtype, name);
    switch (subtype) {
    case 0x00:
        if (r.has(3, 2))
            w.hex4("bcdCDC", r.u16(3));
        break;
    case 0x01:
        if (r.has(3, 1)) {
            const unsigned c = r.u8(3);
            w.hex2("bmCapabilities", c);
            w.hex2("     Call Management", c & 1, yesNo(c & 1));
            w.hex2("     Over Data Class Interface", (c >> 1) & 1, yesNo(c & 2));
        }
        if (r.has(4, 1))
            w.hex2("bDataInterface", r.u8(4));
        break;
    case 0x02:
        if (r.has(3, 1)) {
            const unsigned c = r.u8(3);
            w.hex2("bmCapabilities", c);
            w.hex2("     Comm Features", c & 1, yesNo(c & 1));
            w.hex2("     Line Coding and Serial State", (c >> 1) & 1, yesNo(c & 2));
            w.hex2("     Send Break", (c >> 2) & 1, yesNo(c & 4));
            w.hex2("     Network Connection", (c >> 3) & 1, yesNo(c & 8));
        }
        break;
    case 0x06:
        if (r.has(3, 1))
            w.hex2("bControlInterface", r.u8(3));
        for (size_t off = 4; r.has(off, 1); ++off)
            w.hex2(("bSubordinateInterface" + std::to_string(off - 4)).c_str(), r.u8(off));
        break;
    default:
        if (r.size > 3)
            w.text("data", hexBytes(r.p + 3, r.size - 3));
        break;
    }
}

void interfaceAssociation(const ByteReader& r, DetailBlock& out)
{
    out.name = "Interface Association Descriptor";
    DetailWriter w(out);
    w.dec("bLength", r.u8(0));
    w.hex2("bDescriptorType", r.u8(1), "Interface Association Descriptor");
    static const char* const fields[] = {"bFirstInterface", "bInterfaceCount", "bFunctionClass",
                                         "bFunctionSubClass", "bFunctionProtocol", "iFunction"};
    for (size_t i = 0; i < 6 && r.has(2 + i, 1); ++i)
        w.hex2(fields[i], r.u8(2 + i), i == 2 ? usbclass::className(r.u8(2 + i)) : "");
}

void deviceQualifier(const ByteReader& r, DetailBlock& out)
{
    out.name = "Device Qualifier Descriptor";
    DetailWriter w(out);
    w.dec("bLength", r.u8(0));
    w.hex2("bDescriptorType", r.u8(1), "Device Qualifier Descriptor");
    if (r.has(2, 2))
        w.hex4("bcdUSB", r.u16(2));
    static const char* const fields[] = {"bDeviceClass", "bDeviceSubClass", "bDeviceProtocol",
                                         "bMaxPacketSize0", "bNumConfigurations", "bReserved"};
    for (size_t i = 0; i < 6 && r.has(4 + i, 1); ++i)
        w.hex2(fields[i], r.u8(4 + i), i == 0 ? usbclass::className(r.u8(4)) : "");
}

void bos(const ByteReader& r, DetailBlock& out)
{
    out.name = "BOS Descriptor";
    DetailWriter w(out);
    w.dec("bLength", r.u8(0));
    w.hex2("bDescriptorType", r.u8(1), "BOS Descriptor");
    if (r.has(2, 2))
        w.hex4("wTotalLength", r.u16(2));
    if (r.has(4, 1))
        w.dec("bNumDeviceCaps", r.u8(4));
}

std::string uuidText(const uint8_t* p)
{
    // The first three groups are little-endian on the wire.
    char s[40];
    snprintf(s, sizeof s, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
             p[3], p[2], p[1], p[0], p[5], p[4], p[7], p[6], p[8], p[9], p[10], p[11], p[12],
             p[13], p[14], p[15]);
    return s;
}

void deviceCapability(const ByteReader& r, DetailBlock& out)
{
    out.name = "Device Capability Descriptor";
    DetailWriter w(out);
    w.dec("bLength", r.u8(0));
    w.hex2("bDescriptorType", r.u8(1), "Device Capability Descriptor");
    if (!r.has(2, 1))
        return;
    static const char* const kTypes[] = {"", "Wireless USB", "USB 2.0 Extension", "SuperSpeed USB",
                                         "Container ID", "Platform"};
    const unsigned type = r.u8(2);
    w.hex2("bDevCapabilityType", type, type < 6 ? kTypes[type] : "");
    if (type == 2 && r.has(3, 4)) {
        const uint32_t a = r.u32(3);
        w.hex8("bmAttributes", a);
        w.hex2("     LPM", (a >> 1) & 1, yesNo(a & 2));
    } else if (type == 3 && r.has(3, 7)) {
        w.hex2("bmAttributes", r.u8(3));
        w.hex4("wSpeedsSupported", r.u16(4));
        w.hex2("bFunctionalitySupport", r.u8(6));
        w.hex2("bU1DevExitLat", r.u8(7));
        w.hex4("wU2DevExitLat", r.u16(8));
    } else if (type == 4 && r.has(3, 17)) {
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

bool decode(const uint8_t* p, size_t n, int interfaceClass, DetailBlock& out)
{
    if (n < 2)
        return false;
    const ByteReader r{p, n};
    switch (p[1]) {
    case kHid:
        if (interfaceClass != usbclass::kHid && interfaceClass != usbclass::kUnknown)
            return false;
        hidDescriptor(r, out);
        return true;
    case kHub:
        hubDescriptor(r, out);
        return true;
    case kCsInterface:
        if (interfaceClass != usbclass::kCdc && interfaceClass != usbclass::kCdcData)
            return false;
        cdcFunctional(r, out);
        return true;
    case kInterfaceAssociation:
        interfaceAssociation(r, out);
        return true;
    case kDeviceQualifier:
        deviceQualifier(r, out);
        return true;
    case kBos:
        bos(r, out);
        return true;
    case kDeviceCapability:
        deviceCapability(r, out);
        return true;
    default:
        return false;
    }
}

}  // namespace classdesc
