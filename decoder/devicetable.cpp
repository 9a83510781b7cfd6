// The per-address device table: descriptors, addresses, hubs and speeds as the bus showed them.
#include "devicetable.h"

#include "usbclasses.h"

#include <algorithm>

std::mutex& deviceListHandOver()
{
    static std::mutex lock;
    return lock;
}

void registerDeviceListMetaType()
{
    qRegisterMetaType<DeviceList>("DeviceList");
    qRegisterMetaType<DeviceListPtr>("DeviceListPtr");
    qRegisterMetaType<CaptureRef>("CaptureRef");
}

const char* speedName(UsbSpeed speed)
{
    switch (speed) {
    case UsbSpeed::Low: return "Low";
    case UsbSpeed::Full: return "Full";
    case UsbSpeed::High: return "High";
    case UsbSpeed::Unknown: break;
    }
    return "Unknown";
}

std::string DeviceEntry::string(uint8_t i) const
{
    if (i == 0)
        return std::string();
    const auto it = strings.find(i);
    return it == strings.end() ? std::string() : it->second;
}

const ConfigurationEntry* DeviceEntry::configuration() const
{
    for (const ConfigurationEntry& c : configurations)
        if (c.value == activeConfiguration)
            return &c;
    return configurations.empty() ? nullptr : &configurations.front();
}

int DeviceEntry::interfaceClass(unsigned number) const
{
    if (const ConfigurationEntry* c = configuration())
        for (const InterfaceEntry& i : c->interfaces)
            if (i.number == number)
                return i.cls;
    return usbclass::kUnknown;
}

const InterfaceEntry* DeviceEntry::endpointInterface(unsigned bEndpointAddress) const
{
    const ConfigurationEntry* c = configuration();
    if (!c)
        return nullptr;
    for (const InterfaceEntry& i : c->interfaces)
        for (const EndpointEntry& e : i.endpoints)
            if (e.bEndpointAddress == bEndpointAddress)
                return &i;
    return nullptr;
}

DeviceEntry& DeviceTable::entry(uint8_t address)
{
    DeviceEntry& d = devices[address];
    d.address = address;
    return d;
}

void DeviceTable::deviceDescriptor(uint8_t address, const DeviceDescriptor& desc)
{
    const DeviceDescriptor d = desc;  // packed record: read by value
    if (address == 0) {
        // Every device is first described at the default address: a new one is starting.
        const DeviceEntry old = entry(0);
        DeviceEntry fresh;
        fresh.parentHub = old.parentHub;
        fresh.hubPort = old.hubPort;
        fresh.speed = old.speed;
        devices[0] = fresh;
        cursors.erase(0);
    }
    DeviceEntry& e = entry(address);
    e.described = true;
    e.bcdUSB = d.bcdUSB;
    e.cls = d.bDeviceClass;
    e.subclass = d.bDeviceSubClass;
    e.protocol = d.bDeviceProtocol;
    e.maxPacketSize0 = d.bMaxPacketSize0;
    e.idVendor = d.idVendor;
    e.idProduct = d.idProduct;
    e.bcdDevice = d.bcdDevice;
    e.iManufacturer = d.iManufacturer;
    e.iProduct = d.iProduct;
    e.iSerialNumber = d.iSerialNumber;
    ++changes;
}

void DeviceTable::configurationDescriptor(uint8_t address, const ConfigDescriptor& desc)
{
    const ConfigDescriptor d = desc;
    DeviceEntry& e = entry(address);
    auto it = std::find_if(e.configurations.begin(), e.configurations.end(),
                           [&](const ConfigurationEntry& c) { return c.value == d.bConfigurationValue; });
    if (it == e.configurations.end())
        it = e.configurations.insert(e.configurations.end(), ConfigurationEntry{});
    // Read again (first its 9 bytes, then the whole set): what follows replaces what was.
    *it = ConfigurationEntry{};
    it->value = d.bConfigurationValue;
    it->attributes = d.bmAttributes;
    it->maxPower = d.bMaxPower;
    it->iConfiguration = d.iConfiguration;
    it->totalLength = d.wTotalLength;
    cursors[address] = Cursor{int(it - e.configurations.begin()), -1};
    ++changes;
}

void DeviceTable::interfaceDescriptor(uint8_t address, const InterfaceDescriptor& desc)
{
    const InterfaceDescriptor d = desc;
    DeviceEntry& e = entry(address);
    Cursor& cur = cursors[address];
    if (cur.configuration < 0 || cur.configuration >= int(e.configurations.size()))
        return;  // an interface outside a configuration set belongs nowhere
    std::vector<InterfaceEntry>& list = e.configurations[size_t(cur.configuration)].interfaces;
    auto it = std::find_if(list.begin(), list.end(), [&](const InterfaceEntry& i) {
        return i.number == d.bInterfaceNumber && i.alternate == d.bAlternateSetting;
    });
    if (it == list.end())
        it = list.insert(list.end(), InterfaceEntry{});
    *it = InterfaceEntry{};
    it->number = d.bInterfaceNumber;
    it->alternate = d.bAlternateSetting;
    it->cls = d.bInterfaceClass;
    it->subclass = d.bInterfaceSubClass;
    it->protocol = d.bInterfaceProtocol;
    it->iInterface = d.iInterface;
    cur.interface = int(it - list.begin());
    ++changes;
}

void DeviceTable::endpointDescriptor(uint8_t address, const EndpointDescriptor& desc)
{
    const EndpointDescriptor d = desc;
    DeviceEntry& e = entry(address);
    const Cursor cur = cursors[address];
    if (cur.configuration < 0 || cur.configuration >= int(e.configurations.size()))
        return;
    std::vector<InterfaceEntry>& list = e.configurations[size_t(cur.configuration)].interfaces;
    if (cur.interface < 0 || cur.interface >= int(list.size()))
        return;
    std::vector<EndpointEntry>& eps = list[size_t(cur.interface)].endpoints;
    auto it = std::find_if(eps.begin(), eps.end(), [&](const EndpointEntry& x) {
        return x.bEndpointAddress == d.bEndpointAddress;
    });
    if (it == eps.end())
        it = eps.insert(eps.end(), EndpointEntry{});
    it->bEndpointAddress = d.bEndpointAddress;
    it->bmAttributes = d.bmAttributes;
    it->wMaxPacketSize = d.wMaxPacketSize;
    it->bInterval = d.bInterval;
    ++changes;
}

void DeviceTable::stringDescriptor(uint8_t address, uint8_t index, const std::string& text)
{
    DeviceEntry& e = entry(address);
    std::string& s = e.strings[index];
    if (s != text) {
        s = text;
        ++changes;
    }
}

void DeviceTable::setAddress(uint8_t from, uint8_t to)
{
    if (from == to)
        return;
    DeviceEntry moved = entry(from);
    devices.erase(from);
    moved.address = to;
    moved.activeConfiguration = -1;
    moved.firstTransfer = 0;
    moved.endpointFirstTransfer.clear();
    devices[to] = moved;
    cursors.erase(to);
    const auto c = cursors.find(from);
    if (c != cursors.end()) {
        cursors[to] = c->second;
        cursors.erase(c);
    }
    ++changes;
}

void DeviceTable::setConfiguration(uint8_t address, uint8_t value)
{
    DeviceEntry& e = entry(address);
    if (e.activeConfiguration != value) {
        e.activeConfiguration = value;
        ++changes;
    }
}

void DeviceTable::splitTransaction(uint8_t hubAddress, uint8_t port, bool lowSpeed, uint8_t address)
{
    DeviceEntry& hub = entry(hubAddress);
    const UsbSpeed speed = lowSpeed ? UsbSpeed::Low : UsbSpeed::Full;
    bool changed = !hub.splitHub || hub.speed != UsbSpeed::High;
    hub.splitHub = true;
    hub.speed = UsbSpeed::High;  // only a high-speed hub does split transactions
    DeviceEntry& d = entry(address);
    changed = changed || d.parentHub != hubAddress || d.hubPort != port || d.speed != speed;
    d.parentHub = hubAddress;
    d.hubPort = port;
    d.speed = speed;
    if (changed)
        ++changes;
}

void DeviceTable::setBusSpeed(UsbSpeed speed)
{
    if (busSpeed != speed) {
        busSpeed = speed;
        ++changes;
    }
}

void DeviceTable::transferStarted(uint8_t address, uint8_t bEndpointAddress, uint32_t packet)
{
    DeviceEntry& e = entry(address);
    bool changed = false;
    if (e.firstTransfer == 0) {
        e.firstTransfer = packet;
        changed = true;
    }
    uint32_t& first = e.endpointFirstTransfer[bEndpointAddress];
    if (first == 0) {
        first = packet;
        changed = true;
    }
    if (changed)
        ++changes;
}

int DeviceTable::requestClass(uint8_t address, const SetupDataPackage& setup) const
{
    const DeviceEntry* d = device(address);
    if (!d)
        return usbclass::kUnknown;
    const unsigned recipient = setup.bmRequestType & 0x1F;
    const unsigned low = setup.wIndex & 0xFF;
    if (recipient == 1)
        return d->interfaceClass(low);
    if (recipient == 2) {
        const InterfaceEntry* i = d->endpointInterface(low);
        return i ? i->cls : usbclass::kUnknown;
    }
    if (d->described && d->cls != 0)
        return d->cls;
    return d->splitHub ? usbclass::kHub : usbclass::kUnknown;
}

const InterfaceEntry* DeviceTable::interfaceOfEndpoint(uint8_t address, unsigned endpoint, bool in) const
{
    const DeviceEntry* d = device(address);
    return d ? d->endpointInterface((endpoint & 0x0F) | (in ? 0x80 : 0)) : nullptr;
}

int DeviceTable::interfaceClass(uint8_t address, unsigned number) const
{
    const DeviceEntry* d = device(address);
    return d ? d->interfaceClass(number) : usbclass::kUnknown;
}

const DeviceEntry* DeviceTable::device(uint8_t address) const
{
    const auto it = devices.find(address);
    return it == devices.end() ? nullptr : &it->second;
}

namespace {

// A device that a bus without SOFs carries with an 8-byte control endpoint and interrupt
// endpoints of at most 8 bytes is a low-speed one: full and high-speed buses always send
// SOFs, and low speed allows nothing else.
bool looksLowSpeed(const DeviceEntry& d)
{
    if (!d.described || d.maxPacketSize0 != 8)
        return false;
    for (const ConfigurationEntry& c : d.configurations)
        for (const InterfaceEntry& i : c.interfaces)
            for (const EndpointEntry& e : i.endpoints)
                if (e.transferType() != 3 || e.maxPacketSize() > 8)
                    return false;
    return true;
}

}  // namespace

std::vector<DeviceEntry> DeviceTable::snapshot() const
{
    std::vector<DeviceEntry> out;
    out.reserve(devices.size());
    for (const auto& kv : devices) {
        // The default address without a device descriptor is what a SET_ADDRESS left behind
        // (its status stage still goes to address 0).
        if (kv.first == 0 && !kv.second.described)
            continue;
        DeviceEntry d = kv.second;
        if (d.speed == UsbSpeed::Unknown)
            d.speed = busSpeed != UsbSpeed::Unknown ? busSpeed
                      : looksLowSpeed(d)            ? UsbSpeed::Low
                                                    : UsbSpeed::Unknown;
        out.push_back(std::move(d));
    }
    return out;
}
