// Standard request decoding: the detail block of a SETUP data stage.
#include "classregistry.h"
#include "dataparse.h"
#include "usbclasses.h"

#include <cstdio>

namespace {

// bmRequestType bits 0..4; codes past the table have no name.
constexpr const char* kRecipientNames[] = {"Device", "Interface", "EndPoint", "Other", "Port", "Rpipe"};

struct TypeName {
    const char* description;
    const char* title;  // the block's name
};
// bmRequestType bits 5..6; type 3 has no name.
constexpr TypeName kTypeNames[] = {
    {"Standard", "Standard Requst"},
    {"Class", "Class Requst"},
    {"Vendor", "Vendor Requst"},
    {"", ""},
};

constexpr const char* kDirectionNames[] = {"Host To Device", "Device To Host"};

struct RequestName {
    uint8_t code;
    const char* name;
    bool descriptor = false;  // its wValue names a descriptor's type and index
};
constexpr RequestName kRequestNames[] = {
    {0, "Get Status"},           {1, "Clear Feature"},      {3, "Set Feature"},       {5, "Set Address"},
    {6, "Get Descriptor", true}, {7, "Set Descriptor"},     {8, "Get Configuration"}, {9, "Set Configuration"},
    {10, "Get Interface"},       {11, "Set Interface"},     {12, "Synch Frame"},      {13, "Set Encryption"},
    {14, "Get Encryption"},      {15, "Set Handshake"},     {16, "Get Handshake"},    {17, "Set Connection"},
    {18, "Set Security Data"},   {19, "Get Security Data"}, {20, "Set Wusb Data"},    {21, "Loopback Data Write"},
    {22, "Loopback Data Read"},  {23, "Set Interface Ds"},  {48, "Set Sel"},          {49, "Set Isoch Delay"},
};

// High byte of wValue in a GET_DESCRIPTOR request.
constexpr const char* kDescriptorTypeNames[] = {
    "", "Device Descriptor", "Config Descriptor", "String Descriptor", "Interface Descriptor", "EndPoint Descriptor",
};

template <size_t N>
const char* nameAt(const char* const (&table)[N], unsigned code)
{
    return code < N ? table[code] : "";
}

}  // namespace

const char* dataParse::requestName(uint8_t bRequest)
{
    for (const RequestName& r : kRequestNames)
        if (r.code == bRequest)
            return r.name;
    return "";
}

const char* dataParse::requestName(uint8_t bmRequestType, uint8_t bRequest, const ClassCode& cls)
{
    switch ((bmRequestType >> 5) & 3) {
    case 1: return classregistry::requestName(cls, bmRequestType, bRequest);
    case 2: return usbclass::kVendorRequest;
    default: return requestName(bRequest);
    }
}

const char* dataParse::requestNameOf(const SetupDataPackage& setup) const
{
    return requestName(setup, devices.requestClass(TokenField::addr(token.raw), setup));
}

bool dataParse::requestsDescriptor(const SetupDataPackage& setup, const ClassCode& cls)
{
    switch ((setup.bmRequestType >> 5) & 3) {
    case 1: return classregistry::requestsDescriptor(cls, setup.bmRequestType, setup.bRequest);
    case 2: return false;  // a vendor's code means what the vendor says
    default:
        for (const RequestName& r : kRequestNames)
            if (r.code == setup.bRequest)
                return r.descriptor;
        return false;
    }
}

void dataParse::SetupDataPackageProc(SetupDataPackage* setup)
{
    const SetupDataPackage s = *setup;  // packed record: read its fields by value
    const unsigned recipient = s.bmRequestType & 0x1F;
    const unsigned type = (s.bmRequestType >> 5) & 0x03;
    const unsigned direction = s.bmRequestType >> 7;

    char value[64];
    char description[64];

    imageParseHeaderPush();

    snprintf(value, sizeof value, "0x%02x", s.bmRequestType);
    imageParseParamPush("bmRequest", value, "");
    snprintf(value, sizeof value, "0x%02x", recipient);
    imageParseParamPush("     Recipient", value, nameAt(kRecipientNames, recipient));
    snprintf(value, sizeof value, "0x%02x", type);
    imageParseParamPush("     Type", value, kTypeNames[type].description);
    snprintf(value, sizeof value, "0x%02x", direction);
    imageParseParamPush("     Direction", value, kDirectionNames[direction]);

    // What a class request's wValue and wIndex say is its class's to tell.
    DetailBlock valueLines, indexLines;
    if (type == 1) {
        const uint8_t address = uint8_t(TokenField::addr(token.raw));
        ClassContext c;
        c.address = address;
        c.code = devices.requestClass(address, s);
        c.interface = devices.requestInterface(address, s);
        DetailWriter v(valueLines), i(indexLines);
        classregistry::requestFields(c, &classStates, s, v, i);
    }
    auto pushLines = [this](const DetailBlock& b) {
        for (const DetailLine& l : b.lines)
            imageParseParamPush(l.field.c_str(), l.value.c_str(), l.description.c_str());
    };

    snprintf(value, sizeof value, "0x%02x", s.bRequest);
    const char* name = requestNameOf(s);
    imageParseParamPush("bRequest", value, name);

    snprintf(value, sizeof value, "0x%04x", s.wValue);
    description[0] = '\0';
    // Only the standard requests of these codes set an address or a configuration.
    if (type == 0 && s.bRequest == Request::SET_ADDRESS)
        snprintf(description, sizeof description, "Address:%u", unsigned(s.wValue));
    else if (type == 0 && s.bRequest == Request::SET_CONFIGURATION)
        snprintf(description, sizeof description, "Config:%u", unsigned(s.wValue));
    imageParseParamPush("wValue", value, description);
    pushLines(valueLines);

    // A descriptor's index and type, for a request that asks for one by its own table (the
    // standard one, its class's).
    if (requestsDescriptor(s, devices.requestClass(TokenField::addr(token.raw), s))) {
        snprintf(value, sizeof value, "0x%02x", s.wValue & 0xFF);
        imageParseParamPush("     index", value, "");
        snprintf(value, sizeof value, "0x%02x", s.wValue >> 8);
        imageParseParamPush("     type", value, nameAt(kDescriptorTypeNames, s.wValue >> 8));
    }

    snprintf(value, sizeof value, "0x%04x", s.wIndex);
    imageParseParamPush("wIndex", value, "");
    pushLines(indexLines);
    snprintf(value, sizeof value, "%u", unsigned(s.wLength));
    imageParseParamPush("wLength", value, "");

    // A new request restarts the collection of its data stage.
    controlDataLength = 0;
    controlDataExpected = s.wLength;

    char title[64];
    snprintf(title, sizeof title, "%s%s%s", kTypeNames[type].title, "#000000", "#caebd8");
    imageParseInfoPush(title);
    imageParsePush();
}
