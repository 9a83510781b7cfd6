// The descriptor walk of a descriptor request's data stage, the data stages and endpoint
// payloads the class decoders take: each decoded into detail blocks and the device tables.
#include "descriptorstage.h"

#include "classdescriptors.h"
#include "classregistry.h"
#include "dataparse.h"
#include "tracelog.h"

#include <QtGlobal>

#include <algorithm>
#include <cstring>

namespace descriptorstage {

namespace {

// Copies the received bytes of a descriptor into its record and clears the rest of it: no
// field shows what an earlier descriptor left there.
template <typename Record>
void copyDescriptor(Record& record, const uint8_t* from, size_t received)
{
    const size_t copied = std::min(received, sizeof(Record));
    auto* to = reinterpret_cast<uint8_t*>(&record);
    std::memcpy(to, from, copied);
    std::memset(to + copied, 0, sizeof(Record) - copied);
}

// Walks the descriptors of a collected control data stage and decodes each one.
class DescriptorWalk
{
public:
    DescriptorWalk(dataParse& parser, uint8_t deviceAddress, const SetupDataPackage& request)
        : p(parser), address(deviceAddress), setup(request)
    {
        // A class descriptor asked for by itself belongs to the interface in wIndex.
        if ((setup.bmRequestType & 0x1F) == 1) {
            interfaceNumber = setup.wIndex & 0xFF;
            interfaceCode = p.devices.interfaceCode(address, unsigned(interfaceNumber));
        }
    }

    void run(const uint8_t* bytes, size_t collected)
    {
        p.devices.descriptorChainStarted(address);
        size_t offset = 0;
        while (offset + 2 <= collected) {
            const uint8_t bLength = bytes[offset];
            const uint8_t bDescriptorType = bytes[offset + 1];
            p.descriptorHead = uint16_t(bLength | (bDescriptorType << 8));
            qCDebug(lcTrace, "-------->bDescriptorType = %02x, bLength = %d\n", bDescriptorType, bLength);
            // A length shorter than the two header bytes cannot say where the next one starts.
            if (bLength < 2)
                break;
            decode(bDescriptorType, bytes + offset, std::min<size_t>(bLength, collected - offset));
            offset += bLength;
        }
    }

private:
    // received: the bytes of the descriptor that arrived, at most its bLength.
    void decode(uint8_t type, const uint8_t* from, size_t received)
    {
        switch (type) {
        case 1:
            copyDescriptor(p.deviceDescriptor, from, received);
            p.DeviceDescriptorProc(&p.deviceDescriptor, received);
            p.devices.deviceDescriptor(address, p.deviceDescriptor, received);
            break;
        case 2:
        case 7: {
            // An Other Speed Configuration descriptor (7) has the configuration's layout; it and
            // what follows it describe the device at its other speed, not what it runs now.
            const bool otherSpeed = type == 7;
            copyDescriptor(p.configDescriptor, from, received);
            p.ConfigDescriptorProc(&p.configDescriptor, received,
                                   otherSpeed ? "Other Speed Configuration Descriptor" : "Config Descriptor");
            if (otherSpeed)
                p.devices.otherSpeedConfigurationDescriptor(address, p.configDescriptor, received);
            else
                p.devices.configurationDescriptor(address, p.configDescriptor, received);
            interfaceCode = ClassCode();
            interfaceNumber = -1;
            break;
        }
        case 3:
            copyDescriptor(p.stringDescriptor, from, received);
            p.StringDescriptorProc(from, received);
            if ((setup.wValue >> 8) == 3)
                p.devices.stringDescriptor(address, uint8_t(setup.wValue & 0xFF), stringDescriptorText(from, received));
            break;
        case 4:
            copyDescriptor(p.interfaceDescriptor, from, received);
            p.InterfaceDescriptorProc(&p.interfaceDescriptor, received);
            p.devices.interfaceDescriptor(address, p.interfaceDescriptor, received);
            interfaceCode = ClassCode{received > 5 ? p.interfaceDescriptor.bInterfaceClass : -1,
                                      received > 6 ? p.interfaceDescriptor.bInterfaceSubClass : -1,
                                      received > 7 ? p.interfaceDescriptor.bInterfaceProtocol : -1};
            if (interfaceCode.cls < 0)
                interfaceCode = ClassCode();
            interfaceNumber = received > 2 ? p.interfaceDescriptor.bInterfaceNumber : -1;
            break;
        case 5: {
            copyDescriptor(p.endpointDescriptor, from, received);
            p.EndpointDescriptorPro(&p.endpointDescriptor, received);
            p.devices.endpointDescriptor(address, p.endpointDescriptor, received);
            // The endpoint table, which ends transfers by their max packet size, takes the
            // endpoints of the configuration in use whose attributes and size arrived.
            if (received < 6 || !p.devices.inConfiguration(address))
                break;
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
            size_t full = 2;
            if (classdesc::decode(from, received, interfaceCode, block, &full, &p.classStates, address,
                                  interfaceNumber)) {
                const size_t declared = std::max<size_t>(from[0], full);
                if (received < declared)
                    block.lines.push_back(DetailLine{"(" + std::to_string(received) + " of " +
                                                         std::to_string(declared) + " bytes received)",
                                                     std::string(), std::string()});
                p.pushDetailBlock(block);
            }
            break;
        }
        }
    }

    dataParse& p;
    const uint8_t address;
    const SetupDataPackage setup;
    // Codes and number of the interface the descriptors being walked belong to.
    ClassCode interfaceCode;
    int interfaceNumber = -1;
};

// The class decoders' blocks go to the parse view.
class ParseOutput : public DetailOutput
{
public:
    explicit ParseOutput(dataParse& parser) : p(parser) {}
    void push(const DetailBlock& block) override { p.pushDetailBlock(block); }

private:
    dataParse& p;
};

// A standard GET_DESCRIPTOR or SET_DESCRIPTOR of a type whose data stage is a chain: the
// standard types lie below 0x20, the class types are those some class sends in a chain.
bool isStandardChain(const SetupDataPackage& s)
{
    const uint8_t type = uint8_t(s.wValue >> 8);
    return ((s.bmRequestType >> 5) & 3) == 0 &&
           (s.bRequest == Request::GET_DESCRIPTOR || s.bRequest == Request::SET_DESCRIPTOR) &&
           (type < 0x20 || classregistry::isChainType(type));
}

ClassContext requestContext(dataParse& p, uint8_t address, const SetupDataPackage& s)
{
    ClassContext c;
    c.address = address;
    c.code = p.devices.requestClass(address, s);
    c.interface = p.devices.requestInterface(address, s);
    return c;
}

}  // namespace

bool decodesDataStage(dataParse& p, uint8_t address, const SetupDataPackage& setup)
{
    if (isStandardChain(setup))
        return true;
    ClassContext c = requestContext(p, address, setup);
    ClassDecoder::Stage stage;
    return classregistry::dataStageOf(c, &p.classStates, setup, stage) != nullptr;
}

void decode(dataParse& p, uint8_t address, const SetupDataPackage& setup, const uint8_t* data, size_t length)
{
    if (isStandardChain(setup)) {
        DescriptorWalk(p, address, setup).run(data, length);
        return;
    }
    ClassContext c = requestContext(p, address, setup);
    ClassDecoder::Stage stage;
    const ClassDecoder* d = classregistry::dataStageOf(c, &p.classStates, setup, stage);
    if (stage == ClassDecoder::Stage::Walk) {
        DescriptorWalk(p, address, setup).run(data, length);
    } else if (d && stage == ClassDecoder::Stage::Whole) {
        ParseOutput out(p);
        d->decodeDataStage(c, setup, data, length, out);
    }
}

void endpointPayload(dataParse& p, uint8_t address, uint8_t endpoint, unsigned transferType, bool in,
                     const uint8_t* payload, size_t length)
{
    ClassContext c;
    uint8_t number = 0;
    if (!p.devices.endpointInterface(address, endpoint, in, c.code, number))
        return;
    c.address = address;
    c.interface = number;
    ParseOutput out(p);
    classregistry::payload(c, &p.classStates, transferType, in, payload, length, out);
}

}  // namespace descriptorstage
