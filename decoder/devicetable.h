// What the decoded descriptors said about each device on the bus, by device address.
#pragma once

#include "classdecoder.h"
#include "usbrecords.h"

#include <QMetaType>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

enum class UsbSpeed : uint8_t { Unknown, Low, Full, High };
// "Low", "Full", "High" or "Unknown".
const char* speedName(UsbSpeed speed);

// Each entry keeps how many bytes of its descriptor arrived: the fields past them were never
// sent and read 0 (has() tells).
struct EndpointEntry {
    uint8_t bEndpointAddress = 0;
    uint8_t bmAttributes = 0;
    uint16_t wMaxPacketSize = 0;
    uint8_t bInterval = 0;
    uint8_t length = 0xFF;  // bytes of its descriptor received

    bool has(unsigned offset, unsigned width = 1) const { return offset + width <= length; }

    unsigned number() const { return bEndpointAddress & 0x0F; }
    bool in() const { return bEndpointAddress & 0x80; }
    unsigned transferType() const { return bmAttributes & 3; }  // 0 control .. 3 interrupt
    unsigned maxPacketSize() const { return wMaxPacketSize & 0x7FF; }
};

struct InterfaceEntry {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t cls = 0;
    uint8_t subclass = 0;
    uint8_t protocol = 0;
    uint8_t iInterface = 0;
    uint8_t length = 0xFF;  // bytes of its descriptor received
    std::vector<EndpointEntry> endpoints;

    bool has(unsigned offset, unsigned width = 1) const { return offset + width <= length; }
    // The class, subclass and protocol that arrived.
    ClassCode code() const
    {
        return ClassCode{has(5) ? cls : -1, has(5) && has(6) ? subclass : -1, has(5) && has(7) ? protocol : -1};
    }
};

struct ConfigurationEntry {
    uint8_t value = 0;
    uint8_t attributes = 0;
    uint8_t maxPower = 0;
    uint8_t iConfiguration = 0;
    uint16_t totalLength = 0;
    uint8_t length = 0xFF;  // bytes of its descriptor received
    std::vector<InterfaceEntry> interfaces;

    bool has(unsigned offset, unsigned width = 1) const { return offset + width <= length; }
};

struct DeviceEntry {
    uint8_t address = 0;
    bool described = false;  // a device descriptor was decoded
    uint16_t bcdUSB = 0;
    uint8_t cls = 0;
    uint8_t subclass = 0;
    uint8_t protocol = 0;
    uint8_t maxPacketSize0 = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t bcdDevice = 0;
    uint8_t iManufacturer = 0;
    uint8_t iProduct = 0;
    uint8_t iSerialNumber = 0;
    uint8_t descriptorLength = 18;           // bytes of the device descriptor received, the most of any read
    std::map<uint8_t, std::string> strings;  // by string index
    std::vector<ConfigurationEntry> configurations;
    // Other Speed Configuration descriptors: how the device would work at its other speed,
    // apart from the configurations in use.
    std::vector<ConfigurationEntry> otherSpeedConfigurations;
    int activeConfiguration = -1;  // bConfigurationValue of the last SET_CONFIGURATION
    // Named as the hub of SPLIT tokens: a high-speed hub, whatever its descriptors said.
    bool splitHub = false;
    // Reached through SPLIT transactions of this hub and port; -1 when not seen so.
    int parentHub = -1;
    int hubPort = -1;
    UsbSpeed speed = UsbSpeed::Unknown;                 // the speed the bus showed, see DeviceTable::snapshot
    uint32_t firstTransfer = 0;                         // packet number that starts its first transfer; 0 none
    std::map<uint8_t, uint32_t> endpointFirstTransfer;  // by bEndpointAddress (0 for control)

    // Whether the device descriptor's field at offset arrived.
    bool has(unsigned offset, unsigned width = 1) const { return described && offset + width <= descriptorLength; }
    // The string of index i, empty when not decoded (index 0 is the language list).
    std::string string(uint8_t i) const;
    // The configuration whose interfaces are in use: the one set, else the first described.
    const ConfigurationEntry* configuration() const;
    // Class, subclass and protocol of interface wIndex-low-byte (the codes that arrived).
    ClassCode interfaceCode(unsigned number) const;
    const InterfaceEntry* endpointInterface(unsigned bEndpointAddress) const;
};

class DeviceTable
{
public:
    // Each descriptor call takes the fields within the bytes received and the descriptor's
    // bLength only; the others keep what the entry knew.
    // A device descriptor at address 0 starts a new device there.
    void deviceDescriptor(uint8_t address, const DeviceDescriptor& d, size_t received = sizeof(DeviceDescriptor));
    // A chain of descriptors starts: interfaces and endpoints join only a configuration that
    // comes before them in the same chain.
    void descriptorChainStarted(uint8_t address);
    // Starts (or replaces) a configuration; the interfaces and endpoints after it join it. It
    // needs its bConfigurationValue: without one, what follows joins nothing.
    void configurationDescriptor(uint8_t address, const ConfigDescriptor& d,
                                 size_t received = sizeof(ConfigDescriptor));
    // The same for an Other Speed Configuration descriptor, kept apart from those in use.
    void otherSpeedConfigurationDescriptor(uint8_t address, const ConfigDescriptor& d,
                                           size_t received = sizeof(ConfigDescriptor));
    // Interfaces need their number and alternate setting, endpoints their address.
    void interfaceDescriptor(uint8_t address, const InterfaceDescriptor& d,
                             size_t received = sizeof(InterfaceDescriptor));
    void endpointDescriptor(uint8_t address, const EndpointDescriptor& d, size_t received = sizeof(EndpointDescriptor));
    // Whether the interfaces and endpoints being read belong to the configuration in use (any
    // before a SET_CONFIGURATION; never an other-speed one, nor none).
    bool inConfiguration(uint8_t address) const;
    void stringDescriptor(uint8_t address, uint8_t index, const std::string& text);
    // SET_ADDRESS sent to from: the device there moves to to, as a new device at to.
    void setAddress(uint8_t from, uint8_t to);
    void setConfiguration(uint8_t address, uint8_t value);
    // A SPLIT token of hub hubAddress, port port, followed by a token to address.
    void splitTransaction(uint8_t hubAddress, uint8_t port, bool lowSpeed, uint8_t address);
    // The speed the SOFs of the bus showed (High or Full).
    void setBusSpeed(UsbSpeed speed);
    // A transfer to address and endpoint (bEndpointAddress form) starts at packet number.
    void transferStarted(uint8_t address, uint8_t bEndpointAddress, uint32_t packet);

    // The class that names a class request sent to address: the interface in wIndex's low
    // byte (recipient interface), the interface owning the endpoint in wIndex (recipient
    // endpoint), else the device class. Not known when no descriptor said it.
    ClassCode requestClass(uint8_t address, const SetupDataPackage& setup) const;
    // The interface number requestClass takes the class from; -1 for the device.
    int requestInterface(uint8_t address, const SetupDataPackage& setup) const;
    // The interface (of the configuration in use) that owns endpoint number endpoint, IN or
    // OUT, of address; null if none.
    const InterfaceEntry* interfaceOfEndpoint(uint8_t address, unsigned endpoint, bool in) const;
    // That interface's class codes and number; false if there is none. The last answer for each
    // endpoint is kept until the table changes: bulk streams ask at every data packet.
    bool endpointInterface(uint8_t address, unsigned endpoint, bool in, ClassCode& code, uint8_t& number);
    // Codes of the interface with this number in the configuration in use, not known if none.
    ClassCode interfaceCode(uint8_t address, unsigned number) const;

    const DeviceEntry* device(uint8_t address) const;
    // Every device, by address, with its speed filled in from what the bus showed; the
    // default address only while a device descriptor was read there.
    std::vector<DeviceEntry> snapshot() const;
    // Counts the changes; a snapshot is new when this has moved.
    uint32_t version() const { return changes; }

private:
    DeviceEntry& entry(uint8_t address);

    std::map<uint8_t, DeviceEntry> devices;
    // Where the interfaces and endpoints of a descriptor set go: indices into the device's
    // configurations and their interfaces; -1 before the first.
    struct Cursor {
        int configuration = -1;
        int interface = -1;
        bool otherSpeed = false;  // configuration indexes otherSpeedConfigurations
    };
    std::vector<ConfigurationEntry>* cursorList(DeviceEntry& e, const Cursor& cur);
    void startConfiguration(uint8_t address, const ConfigDescriptor& d, size_t received, bool otherSpeed);
    std::map<uint8_t, Cursor> cursors;
    UsbSpeed busSpeed = UsbSpeed::Unknown;
    uint32_t changes = 0;
    struct EndpointAnswer {
        bool valid = false;
        uint32_t version = 0;
        uint8_t address = 0;
        bool found = false;
        ClassCode code;
        uint8_t number = 0;
    };
    std::array<EndpointAnswer, 32> endpointAnswers;  // by endpoint number, IN ones from 16
    // The last address whose first transfers on an endpoint were known, and when.
    struct StartedAnswer {
        bool valid = false;
        uint32_t version = 0;
        uint8_t address = 0;
        uint8_t endpoint = 0;  // bEndpointAddress
    };
    std::array<StartedAnswer, 32> startedAnswers;
};

// A copy of the table, handed from the worker to the window.
using DeviceList = std::vector<DeviceEntry>;
Q_DECLARE_METATYPE(DeviceList)
// The copy as it travels between threads: built once on the worker, never changed after. A
// receiver that takes its own reference before reading gives ThreadSanitizer the edge that
// Qt's event queue hides (the reference count's acquire).
using DeviceListPtr = std::shared_ptr<const DeviceList>;
Q_DECLARE_METATYPE(DeviceListPtr)
// The capture a device list was decoded from, so that a list still on its way when the capture
// is replaced is not taken for the new one's; it does not keep the capture's memory.
class PacketStore;
using CaptureRef = std::weak_ptr<const PacketStore>;
Q_DECLARE_METATYPE(CaptureRef)
// Held by the worker while it makes a device list and emits it, and by a receiver while it takes
// its own reference: Qt's event queue, which carries the list between the threads, is not seen
// by ThreadSanitizer; this lock shows the hand-over.
std::mutex& deviceListHandOver();
// Registers DeviceList, DeviceListPtr and CaptureRef for queued connections; call before the first one.
void registerDeviceListMetaType();
