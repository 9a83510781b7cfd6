// The descriptor walk of a descriptor request's data stage, the HID report descriptor and the
// bulk-only mass storage wrappers: each decoded into detail blocks and the device tables.
#include "descriptorstage.h"

#include "classdescriptors.h"
#include "dataparse.h"
#include "hidreport.h"
#include "massstorage.h"
#include "tracelog.h"
#include "usbclasses.h"

#include <QtGlobal>

#include <algorithm>
#include <cstring>

namespace descriptorstage {

namespace {

// Copies a descriptor into its record: never more than the record holds, nor more than the
// collected bytes give. The fields of a descriptor cut off by the end of the data read 0
// rather than what an earlier descriptor left there; bytes past bLength stay as they were.
template <typename Record>
void copyDescriptor(Record& record, const uint8_t* from, size_t bLength, size_t available)
{
    const size_t described = std::min(bLength, sizeof(Record));
    const size_t copied = std::min(described, available);
    auto* to = reinterpret_cast<uint8_t*>(&record);
    std::memcpy(to, from, copied);
    std::memset(to + copied, 0, described - copied);
}

// Walks the descriptors of a collected control data stage and decodes each one.
class DescriptorWalk
{
public:
    DescriptorWalk(dataParse& parser, uint8_t address, const SetupDataPackage& setup)
        : p(parser), address(address), setup(setup)
    {
        // A class descriptor asked for by itself belongs to the interface in wIndex.
        if ((setup.bmRequestType & 0x1F) == 1)
            interfaceClass = p.devices.interfaceClass(address, setup.wIndex & 0xFF);
    }

    void run(const uint8_t* bytes, size_t collected)
    {
        size_t offset = 0;
        // Each descriptor needs its two header bytes; a length of 0 would never advance.
        while (offset + 2 <= collected) {
            const uint8_t bLength = bytes[offset];
            const uint8_t bDescriptorType = bytes[offset + 1];
            p.descriptorHead = uint16_t(bLength | (bDescriptorType << 8));
            qCDebug(lcTrace, "-------->bDescriptorType = %02x, bLength = %d\n", bDescriptorType, bLength);
            if (bLength == 0)
                break;
            decode(bDescriptorType, bytes + offset, bLength, collected - offset);
            offset += bLength;
        }
    }

private:
    void decode(uint8_t type, const uint8_t* from, size_t length, size_t available)
    {
        switch (type) {
        case 1:
            copyDescriptor(p.deviceDescriptor, from, length, available);
            p.DeviceDescriptorProc(&p.deviceDescriptor);
            p.devices.deviceDescriptor(address, p.deviceDescriptor);
            break;
        case 2:
            copyDescriptor(p.configDescriptor, from, length, available);
            p.ConfigDescriptorProc(&p.configDescriptor);
            p.devices.configurationDescriptor(address, p.configDescriptor);
            interfaceClass = usbclass::kUnknown;
            break;
        case 3:
            std::memset(static_cast<void*>(&p.stringDescriptor), 0, sizeof p.stringDescriptor);
            copyDescriptor(p.stringDescriptor, from, length, available);
            p.StringDescriptorProc(&p.stringDescriptor);
            if ((setup.wValue >> 8) == 3)
                p.devices.stringDescriptor(address, uint8_t(setup.wValue & 0xFF),
                                           stringDescriptorText(p.stringDescriptor));
            break;
        case 4:
            copyDescriptor(p.interfaceDescriptor, from, length, available);
            p.InterfaceDescriptorProc(&p.interfaceDescriptor);
            p.devices.interfaceDescriptor(address, p.interfaceDescriptor);
            interfaceClass = p.interfaceDescriptor.bInterfaceClass;
            break;
        case 5: {
            copyDescriptor(p.endpointDescriptor, from, length, available);
            p.EndpointDescriptorPro(&p.endpointDescriptor);
            p.devices.endpointDescriptor(address, p.endpointDescriptor);
            const EndpointDescriptor e = p.endpointDescriptor;
            PointInfo point;
            point.type = e.bmAttributes & 3;
            point.address = address;
            point.endpoint = e.bEndpointAddress & 0x0F;
            point.direction = e.bEndpointAddress >> 4;
            point.maxPacketSize = e.wMaxPacketSize & 0x7FF;
            p.savePointInfo(&point);
            break;
        }
        default: {
            DetailBlock block;
            if (classdesc::decode(from, std::min(length, available), interfaceClass, block))
                p.pushDetailBlock(block);
            break;
        }
        }
    }

    dataParse& p;
    const uint8_t address;
    const SetupDataPackage setup;
    // Class of the interface the descriptors being walked belong to.
    int interfaceClass = usbclass::kUnknown;
};

}  // namespace

bool isReportRequest(const SetupDataPackage& s)
{
    return ((s.bmRequestType >> 5) & 3) == 0 && s.bRequest == Request::GET_DESCRIPTOR
           && (s.wValue >> 8) == classdesc::kHidReport;
}

void decode(dataParse& p, uint8_t address, const SetupDataPackage& setup, const uint8_t* data,
            size_t length)
{
    if (isReportRequest(setup))
        p.pushDetailBlock(hidreport::block(data, length));
    else
        DescriptorWalk(p, address, setup).run(data, length);
}

void massStoragePacket(dataParse& p, uint8_t address, uint8_t endpoint, bool in,
                       const uint8_t* payload, size_t length)
{
    if (length != massstorage::kCbwLength && length != massstorage::kCswLength)
        return;
    const InterfaceEntry* i = p.devices.interfaceOfEndpoint(address, endpoint, in);
    if (!i || i->cls != usbclass::kMassStorage || i->protocol != usbclass::kBulkOnlyProtocol)
        return;
    DetailBlock block;
    if (massstorage::decodeCbw(payload, length, block) || massstorage::decodeCsw(payload, length, block))
        p.pushDetailBlock(block);
}

}  // namespace descriptorstage
