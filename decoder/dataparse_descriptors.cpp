// Descriptor decoding: device, configuration, interface, endpoint and string descriptors.
#include "dataparse.h"
#include "tracelog.h"
#include "unicodetoutf8converter.h"

#include <QtGlobal>

#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

// Formats one line of a detail block into buffers of the block's fixed width.
class LineWriter
{
public:
    explicit LineWriter(dataParse& parser) : p(parser) {}

    void header() { p.imageParseHeaderPush(); }
    void dec(const char* field, unsigned value, const char* description = "")
    {
        line(field, "%u", value, description);
    }
    void hex2(const char* field, unsigned value, const char* description = "")
    {
        line(field, "0x%02x", value, description);
    }
    void hex4(const char* field, unsigned value, const char* description = "")
    {
        line(field, "0x%04x", value, description);
    }
    // The line of a field that is shown by its bit groups below it.
    void group(const char* field) { p.imageParseParamPush(field, "", ""); }
    void text(const char* field, const char* value, const char* description = "")
    {
        p.imageParseParamPush(field, value, description);
    }
    void close(const char* name)
    {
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
};

const char* transferTypeName(unsigned type)
{
    static const char* const names[] = {"", "isoc", "bulk", "int"};
    return names[type & 3];
}

// Longest text a detail value holds (a 64-byte buffer with its terminator).
constexpr size_t kMaxValueBytes = 63;

}  // namespace

void dataParse::DeviceDescriptorProc(DeviceDescriptor* desc)
{
    qCDebug(lcTrace, "----------------DeviceDescriptorProc");
    const DeviceDescriptor d = *desc;
    LineWriter w(*this);
    w.header();
    w.dec("bLength", d.bLength);
    w.hex2("bDescriptorType", d.bDescriptorType, "Device Descriptor");
    w.hex4("bcdUSB", d.bcdUSB);
    w.hex2("bDeviceClass", d.bDeviceClass);
    w.hex2("bDeviceSubClass", d.bDeviceSubClass);
    w.hex2("bDeviceProtocol", d.bDeviceProtocol);
    w.hex2("bMaxPacketSize0", d.bMaxPacketSize0);
    w.hex4("idVendor", d.idVendor);
    w.hex4("idProduct", d.idProduct);
    w.hex4("bcdDevice", d.bcdDevice);
    w.hex2("iManufacturer", d.iManufacturer);
    w.hex2("iProduct", d.iProduct);
    w.hex2("iSerialNumber", d.iSerialNumber);
    w.hex2("bNumConfigurations", d.bNumConfigurations);
    w.close("Device Descriptor");
}

void dataParse::ConfigDescriptorProc(ConfigDescriptor* desc)
{
    qCDebug(lcTrace, "----------------ConfigDescriptorProc");
    const ConfigDescriptor d = *desc;
    LineWriter w(*this);
    w.header();
    w.dec("bLength", d.bLength, "Config Descriptor");
    w.hex2("bDescriptorType", d.bDescriptorType);
    w.hex4("wTotalLength", d.wTotalLength);
    w.hex2("bNumInterfaces", d.bNumInterfaces);
    w.hex2("bConfigurationValue", d.bConfigurationValue);
    w.hex2("iConfiguration", d.iConfiguration);
    w.hex2("bmAttributes", d.bmAttributes);
    w.hex2("bMaxPower", d.bMaxPower);
    w.close("Config Descriptor");
}

void dataParse::InterfaceDescriptorProc(InterfaceDescriptor* desc)
{
    qCDebug(lcTrace, "----------------InterfaceDescriptorProc");
    const InterfaceDescriptor d = *desc;
    LineWriter w(*this);
    w.header();
    w.dec("bLength", d.bLength);
    w.hex2("bDescriptorType", d.bDescriptorType, "Interface Descriptor");
    w.hex2("bInterfaceNumber", d.bInterfaceNumber);
    w.hex2("bAlternateSetting", d.bAlternateSetting);
    w.hex2("bNumEndpoints", d.bNumEndpoints);
    w.hex2("bInterfaceClass", d.bInterfaceClass);
    w.hex2("bInterfaceSubClass", d.bInterfaceSubClass);
    w.hex2("bInterfaceProtocol", d.bInterfaceProtocol);
    w.hex2("iInterface", d.iInterface);
    w.close("Interface Descriptor");
}

void dataParse::EndpointDescriptorPro(EndpointDescriptor* desc)
{
    qCDebug(lcTrace, "----------------EndpointDescriptorPro");
    const EndpointDescriptor d = *desc;
    const bool in = d.bEndpointAddress >= 16;
    LineWriter w(*this);
    w.header();
    w.dec("bLength", d.bLength);
    w.hex2("bDescriptorType", d.bDescriptorType, "Endpoint Descriptor");
    w.group("bEndpointAddress");
    w.hex2("     numb", d.bEndpointAddress & 0x0F);
    w.dec("     direction", in ? 1 : 0, in ? "IN" : "OUT");
    w.group("bmAttributes");
    w.hex2("     transType", d.bmAttributes & 0x03, transferTypeName(d.bmAttributes));
    w.hex2("     syncTyep", (d.bmAttributes >> 2) & 0x03);
    w.hex2("     useTyep", (d.bmAttributes >> 4) & 0x03);
    w.hex2("     reserve", (d.bmAttributes >> 6) & 0x03);
    w.group("wMaxPacketSize");
    w.dec("     size", d.wMaxPacketSize & 0x7FF);
    w.hex2("     trasCount", (d.wMaxPacketSize >> 11) & 0x03);
    w.hex2("     reserve", (d.wMaxPacketSize >> 13) & 0x07);
    w.hex2("bInterval", d.bInterval);
    w.hex2("bRefresh", d.bRefresh);
    w.hex2("bSynchAddress", d.bSynchAddress);
    w.close("Endpoint Descriptor");
}

namespace {

// The code units of a string descriptor: at most (bLength - 2) / 2 and the 62 the record
// holds, up to the first 0. Returns their number.
size_t stringUnits(const StringDescriptor* desc, uint16_t (&units)[62])
{
    // The record is packed: copy the units out rather than point into it.
    std::memcpy(units, reinterpret_cast<const unsigned char*>(desc) + offsetof(StringDescriptor, wData),
                sizeof units);
    const uint8_t bLength = desc->bLength;
    size_t limit = bLength >= 4 ? size_t(bLength - 2) / 2 : 0;
    if (limit > 62)
        limit = 62;
    size_t count = 0;
    while (count < limit && units[count] != 0)
        ++count;
    return count;
}

}  // namespace

std::string stringDescriptorText(const StringDescriptor& desc)
{
    uint16_t units[62];
    const size_t count = stringUnits(&desc, units);
    return UnicodeToUtf8Converter::convert(units, count, kMaxValueBytes);
}

void dataParse::StringDescriptorProc(StringDescriptor* desc)
{
    qCDebug(lcTrace, "----------------StringDescriptorProc");
    const uint8_t bLength = desc->bLength;
    const uint8_t bDescriptorType = desc->bDescriptorType;

    uint16_t units[62];
    const size_t count = stringUnits(desc, units);
    if (lcTrace().isDebugEnabled())
        UnicodeToUtf8Converter::reportToConsole(units, count);
    const std::string text = UnicodeToUtf8Converter::convert(units, count, kMaxValueBytes);

    LineWriter w(*this);
    w.header();
    w.dec("bLength", bLength);
    w.hex2("bDescriptorType", bDescriptorType, "String Descriptor");
    w.text("wData", text.c_str());
    w.close("String Descriptor");
}
