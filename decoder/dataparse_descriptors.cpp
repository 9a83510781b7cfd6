// Descriptor decoding: device, configuration, interface, endpoint and string descriptors.
#include "dataparse.h"
#include "tracelog.h"
#include "unicodetoutf8converter.h"

#include <QtGlobal>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

// Formats the lines of a descriptor's detail block, each field only when its bytes arrived.
class LineWriter
{
public:
    // shownBytes: the bytes of the descriptor whose fields are shown.
    LineWriter(dataParse& parser, size_t shownBytes) : p(parser), shown(shownBytes) {}

    bool has(size_t offset, size_t width) const { return offset + width <= shown; }
    void header() { p.imageParseHeaderPush(); }
    void dec(size_t offset, const char* field, unsigned value, const char* description = "")
    {
        if (has(offset, 1))
            line(field, "%u", value, description);
    }
    void hex2(size_t offset, const char* field, unsigned value, const char* description = "")
    {
        if (has(offset, 1))
            line(field, "0x%02x", value, description);
    }
    void hex4(size_t offset, const char* field, unsigned value, const char* description = "")
    {
        if (has(offset, 2))
            line(field, "0x%04x", value, description);
    }
    // The line of a field that is shown by its bit groups below it.
    void group(const char* field) { p.imageParseParamPush(field, "", ""); }
    void text(const char* field, const char* value, const char* description = "")
    {
        p.imageParseParamPush(field, value, description);
    }
    // Closes the block; a descriptor of which fewer bytes arrived than it declares (or than its
    // standard form holds) says so in a last line.
    void close(const char* name, size_t declared)
    {
        if (shown < declared) {
            char cut[64];
            snprintf(cut, sizeof cut, "(%zu of %zu bytes received)", shown, declared);
            text(cut, "");
        }
        char title[64];
        snprintf(title, sizeof title, "%s%s%s", name, "#000000", "#caebd8");
        p.imageParseInfoPush(title);
        p.imageParsePush();
    }

private:
    void line(const char* field, const char* format, unsigned value, const char* description)
    {
        char v[64];
        snprintf(v, sizeof v, format, value);
        p.imageParseParamPush(field, v, description);
    }

    dataParse& p;
    const size_t shown;
};

// The bytes of a descriptor whose fields are shown: those that arrived, none past its bLength;
// its two header bytes always.
size_t shownBytes(uint8_t bLength, size_t received)
{
    return std::min(received, std::max<size_t>(bLength, 2));
}

// The bytes it should have had: its bLength, at least the standard form's size.
size_t declaredBytes(uint8_t bLength, size_t standard)
{
    return std::max<size_t>(bLength, standard);
}

const char* transferTypeName(unsigned type)
{
    static const char* const names[] = {"", "isoc", "bulk", "int"};
    return names[type & 3];
}

}  // namespace

size_t descriptorBytesShown(uint8_t bLength, size_t received)
{
    return shownBytes(bLength, received);
}

void dataParse::DeviceDescriptorProc(DeviceDescriptor* desc)
{
    DeviceDescriptorProc(desc, sizeof *desc);
}

void dataParse::DeviceDescriptorProc(DeviceDescriptor* desc, size_t received)
{
    qCDebug(lcTrace, "----------------DeviceDescriptorProc");
    const DeviceDescriptor d = *desc;
    LineWriter w(*this, shownBytes(d.bLength, std::min(received, sizeof d)));
    w.header();
    w.dec(0, "bLength", d.bLength);
    w.hex2(1, "bDescriptorType", d.bDescriptorType, "Device Descriptor");
    w.hex4(2, "bcdUSB", d.bcdUSB);
    w.hex2(4, "bDeviceClass", d.bDeviceClass);
    w.hex2(5, "bDeviceSubClass", d.bDeviceSubClass);
    w.hex2(6, "bDeviceProtocol", d.bDeviceProtocol);
    w.hex2(7, "bMaxPacketSize0", d.bMaxPacketSize0);
    w.hex4(8, "idVendor", d.idVendor);
    w.hex4(10, "idProduct", d.idProduct);
    w.hex4(12, "bcdDevice", d.bcdDevice);
    w.hex2(14, "iManufacturer", d.iManufacturer);
    w.hex2(15, "iProduct", d.iProduct);
    w.hex2(16, "iSerialNumber", d.iSerialNumber);
    w.hex2(17, "bNumConfigurations", d.bNumConfigurations);
    w.close("Device Descriptor", declaredBytes(d.bLength, sizeof d));
}

void dataParse::ConfigDescriptorProc(ConfigDescriptor* desc)
{
    ConfigDescriptorProc(desc, sizeof *desc);
}

void dataParse::ConfigDescriptorProc(ConfigDescriptor* desc, size_t received, const char* name)
{
    qCDebug(lcTrace, "----------------ConfigDescriptorProc");
    const ConfigDescriptor d = *desc;
    LineWriter w(*this, shownBytes(d.bLength, std::min(received, sizeof d)));
    w.header();
    w.dec(0, "bLength", d.bLength, name);
    w.hex2(1, "bDescriptorType", d.bDescriptorType);
    w.hex4(2, "wTotalLength", d.wTotalLength);
    w.hex2(4, "bNumInterfaces", d.bNumInterfaces);
    w.hex2(5, "bConfigurationValue", d.bConfigurationValue);
    w.hex2(6, "iConfiguration", d.iConfiguration);
    w.hex2(7, "bmAttributes", d.bmAttributes);
    w.hex2(8, "bMaxPower", d.bMaxPower);
    w.close(name, declaredBytes(d.bLength, sizeof d));
}

void dataParse::InterfaceDescriptorProc(InterfaceDescriptor* desc)
{
    InterfaceDescriptorProc(desc, sizeof *desc);
}

void dataParse::InterfaceDescriptorProc(InterfaceDescriptor* desc, size_t received)
{
    qCDebug(lcTrace, "----------------InterfaceDescriptorProc");
    const InterfaceDescriptor d = *desc;
    LineWriter w(*this, shownBytes(d.bLength, std::min(received, sizeof d)));
    w.header();
    w.dec(0, "bLength", d.bLength);
    w.hex2(1, "bDescriptorType", d.bDescriptorType, "Interface Descriptor");
    w.hex2(2, "bInterfaceNumber", d.bInterfaceNumber);
    w.hex2(3, "bAlternateSetting", d.bAlternateSetting);
    w.hex2(4, "bNumEndpoints", d.bNumEndpoints);
    w.hex2(5, "bInterfaceClass", d.bInterfaceClass);
    w.hex2(6, "bInterfaceSubClass", d.bInterfaceSubClass);
    w.hex2(7, "bInterfaceProtocol", d.bInterfaceProtocol);
    w.hex2(8, "iInterface", d.iInterface);
    w.close("Interface Descriptor", declaredBytes(d.bLength, sizeof d));
}

void dataParse::EndpointDescriptorPro(EndpointDescriptor* desc)
{
    EndpointDescriptorPro(desc, sizeof *desc);
}

void dataParse::EndpointDescriptorPro(EndpointDescriptor* desc, size_t received)
{
    qCDebug(lcTrace, "----------------EndpointDescriptorPro");
    const EndpointDescriptor d = *desc;
    const bool in = d.bEndpointAddress >= 16;
    LineWriter w(*this, shownBytes(d.bLength, std::min(received, sizeof d)));
    w.header();
    w.dec(0, "bLength", d.bLength);
    w.hex2(1, "bDescriptorType", d.bDescriptorType, "Endpoint Descriptor");
    if (w.has(2, 1)) {
        w.group("bEndpointAddress");
        w.hex2(2, "     numb", d.bEndpointAddress & 0x0F);
        w.dec(2, "     direction", in ? 1 : 0, in ? "IN" : "OUT");
    }
    if (w.has(3, 1)) {
        w.group("bmAttributes");
        w.hex2(3, "     transType", d.bmAttributes & 0x03, transferTypeName(d.bmAttributes));
        w.hex2(3, "     syncTyep", (d.bmAttributes >> 2) & 0x03);
        w.hex2(3, "     useTyep", (d.bmAttributes >> 4) & 0x03);
        w.hex2(3, "     reserve", (d.bmAttributes >> 6) & 0x03);
    }
    if (w.has(4, 2)) {
        w.group("wMaxPacketSize");
        w.dec(4, "     size", d.wMaxPacketSize & 0x7FF);
        w.hex2(4, "     trasCount", (d.wMaxPacketSize >> 11) & 0x03);
        w.hex2(4, "     reserve", (d.wMaxPacketSize >> 13) & 0x07);
    }
    w.hex2(6, "bInterval", d.bInterval);
    // The audio class's two fields, in its 9-byte endpoint descriptors only.
    w.hex2(7, "bRefresh", d.bRefresh);
    w.hex2(8, "bSynchAddress", d.bSynchAddress);
    w.close("Endpoint Descriptor", declaredBytes(d.bLength, kStandardEndpointLength));
}

namespace {

// The code units of a string descriptor of which received bytes arrived: those within its
// bLength and the bytes received, whole units only, up to the first 0.
std::vector<uint16_t> stringUnits(const uint8_t* bytes, size_t received)
{
    std::vector<uint16_t> units;
    if (received < 2)
        return units;
    const size_t end = std::min<size_t>(received, bytes[0]);
    for (size_t i = 2; i + 1 < end; i += 2) {
        const uint16_t u = uint16_t(bytes[i] | bytes[i + 1] << 8);
        if (u == 0)
            break;
        units.push_back(u);
    }
    return units;
}

// The bytes of a string descriptor record that belong to it: at most its bLength and the 126
// that the record holds.
size_t recordBytes(const StringDescriptor& desc)
{
    return std::min<size_t>(desc.bLength, sizeof desc);
}

// Control characters written as visible escapes, so that a string cannot start a line of its
// own or send a terminal its escape sequences: "\n", "\r", "\t", "\xNN" for the other C0
// codes and DEL, "\u0080" to "\u009f" for the C1 codes.
std::string visible(const std::string& utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        char escape[8];
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
            snprintf(escape, sizeof escape, "\\u%04x", unsigned(static_cast<unsigned char>(utf8[i + 1])));
            out += escape;
            ++i;
        } else {
            out += char(c);
        }
    }
    return out;
}

std::string unitsText(const std::vector<uint16_t>& units)
{
    return visible(UnicodeToUtf8Converter::convert(units.data(), units.size(), SIZE_MAX));
}

}  // namespace

std::string stringDescriptorText(const uint8_t* bytes, size_t received)
{
    return unitsText(stringUnits(bytes, received));
}

std::string stringDescriptorText(const StringDescriptor& desc)
{
    return stringDescriptorText(reinterpret_cast<const uint8_t*>(&desc), recordBytes(desc));
}

void dataParse::StringDescriptorProc(StringDescriptor* desc)
{
    StringDescriptorProc(reinterpret_cast<const uint8_t*>(desc), sizeof *desc);
}

void dataParse::StringDescriptorProc(const uint8_t* bytes, size_t received)
{
    qCDebug(lcTrace, "----------------StringDescriptorProc");
    const uint8_t bLength = received > 0 ? bytes[0] : 0;
    const uint8_t bDescriptorType = received > 1 ? bytes[1] : 0;

    const std::vector<uint16_t> units = stringUnits(bytes, received);
    if (lcTrace().isDebugEnabled())
        UnicodeToUtf8Converter::reportToConsole(units.data(), units.size());
    const std::string text = unitsText(units);

    LineWriter w(*this, shownBytes(bLength, received));
    w.header();
    w.dec(0, "bLength", bLength);
    w.hex2(1, "bDescriptorType", bDescriptorType, "String Descriptor");
    w.text("wData", text.c_str());
    w.close("String Descriptor", declaredBytes(bLength, 2));
}
