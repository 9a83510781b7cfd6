// The per-address device table: descriptors, addresses, hubs and speeds as the bus showed them.
#include "devicetable.h"

#include "usbclasses.h"

#include <algorithm>

// Keeps what the bus revealed about each device, keyed by address, and answers which interface or
// class a request or endpoint belongs to. Descriptor calls must come in bus order:
// descriptorChainStarted() clears the address's cursor, a configuration descriptor sets it, and
// the interfaces and endpoints after it are filed where it points. SET_ADDRESS, SET_CONFIGURATION
// and SPLIT tokens move or mark entries. Recorded changes raise the counter changes, which makes
// the cached endpoint and first-transfer answers stale and tells readers that a new snapshot() is
// due.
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

// activeConfiguration is -1 until one is set, which no 8-bit value equals, so the loop falls
// through to the first described. The same happens when the value set has no descriptor here. The
// pointer lasts only until that list changes.
const ConfigurationEntry* DeviceEntry::configuration() const
{
    for (const ConfigurationEntry& c : configurations)
        if (c.value == activeConfiguration)
            return &c;
    return configurations.empty() ? nullptr : &configurations.front();
}

ClassCode DeviceEntry::interfaceCode(unsigned number) const
{
    if (const ConfigurationEntry* c = configuration())
        for (const InterfaceEntry& i : c->interfaces)
            if (i.number == number)
                return i.code();
    return ClassCode();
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

// Creates the entry on first mention, since tokens can name a device before its descriptors are
// read. Const queries go through device(), which inserts nothing.
DeviceEntry& DeviceTable::entry(uint8_t address)
{
    DeviceEntry& d = devices[address];
    d.address = address;
    return d;
}

namespace {

// The bytes of a descriptor whose fields are taken: those received, none past its bLength.
unsigned taken(uint8_t bLength, size_t received, size_t record)
{
    // The smallest of three limits: a full 18-byte descriptor of which 8 bytes arrived gives 8,
    // and record keeps a larger bLength from counting bytes the struct does not have.
    return unsigned(std::min({received, size_t(bLength), record}));
}

// The entry of list that same() picks, emptied, else a new one at its end; its index. A
// descriptor read again (first its 9 bytes, then the whole set) replaces what was.
template <typename Entry, typename Same>
size_t freshEntry(std::vector<Entry>& list, Same same)
{
    // A match is reused in place, so indices that cursors hold to other entries stay right.
    // Emptying it also drops its nested interfaces or endpoints, which the rest of the chain then
    // files again.
    auto it = std::find_if(list.begin(), list.end(), same);
    if (it == list.end())
        it = list.insert(list.end(), Entry{});
    *it = Entry{};
    return size_t(it - list.begin());
}

}  // namespace

void DeviceTable::deviceDescriptor(uint8_t address, const DeviceDescriptor& desc, size_t received)
{
    const DeviceDescriptor d = desc;  // packed record: read by value
    const unsigned n = taken(d.bLength, received, sizeof d);
    if (n < 2)
        return;
    if (address == 0) {
        // Every device is first described at the default address: a new one is starting.
        const DeviceEntry old = entry(0);
        // Hub, port and speed come from the SPLIT tokens that precede this descriptor, so they
        // already describe the new device. The rest, such as strings, configurations and first
        // transfers, belonged to the previous one.
        DeviceEntry fresh;
        fresh.parentHub = old.parentHub;
        fresh.hubPort = old.hubPort;
        fresh.speed = old.speed;
        devices[0] = fresh;
        cursors.erase(0);
    }
    DeviceEntry& e = entry(address);
    // An entry not yet described holds the default 18, which max would keep, so the first read
    // sets the length outright. Later reads only raise it: 8, then 18, then 8 again leaves 18,
    // because the earlier fields are still known.
    e.descriptorLength = e.described ? std::max<uint8_t>(e.descriptorLength, uint8_t(n)) : uint8_t(n);
    e.described = true;
    // A field counts only when all its bytes are within n: with n = 8, bMaxPacketSize0 at offset 7
    // is taken, while idVendor needs 10 and keeps its earlier value.
    auto take = [n](unsigned offset, unsigned width) { return offset + width <= n; };
    if (take(2, 2))
        e.bcdUSB = d.bcdUSB;
    if (take(4, 1))
        e.cls = d.bDeviceClass;
    if (take(5, 1))
        e.subclass = d.bDeviceSubClass;
    if (take(6, 1))
        e.protocol = d.bDeviceProtocol;
    if (take(7, 1))
        e.maxPacketSize0 = d.bMaxPacketSize0;
    if (take(8, 2))
        e.idVendor = d.idVendor;
    if (take(10, 2))
        e.idProduct = d.idProduct;
    if (take(12, 2))
        e.bcdDevice = d.bcdDevice;
    if (take(14, 1))
        e.iManufacturer = d.iManufacturer;
    if (take(15, 1))
        e.iProduct = d.iProduct;
    if (take(16, 1))
        e.iSerialNumber = d.iSerialNumber;
    ++changes;
}

// Without a cursor, interface and endpoint descriptors are ignored until a configuration
// descriptor sets one, so an interface read on its own cannot join the configuration of an earlier
// chain.
void DeviceTable::descriptorChainStarted(uint8_t address)
{
    cursors.erase(address);
}

std::vector<ConfigurationEntry>* DeviceTable::cursorList(DeviceEntry& e, const Cursor& cur)
{
    std::vector<ConfigurationEntry>& list = cur.otherSpeed ? e.otherSpeedConfigurations : e.configurations;
    if (cur.configuration < 0 || cur.configuration >= int(list.size()))
        return nullptr;
    return &list;
}

void DeviceTable::startConfiguration(uint8_t address, const ConfigDescriptor& desc, size_t received, bool otherSpeed)
{
    const ConfigDescriptor d = desc;
    const unsigned n = taken(d.bLength, received, sizeof d);
    if (n < 6) {
        // No bConfigurationValue: nothing to file it under, nor what follows it.
        cursors.erase(address);
        return;
    }
    DeviceEntry& e = entry(address);
    std::vector<ConfigurationEntry>& list = otherSpeed ? e.otherSpeedConfigurations : e.configurations;
    // Must run before a pointer into list is taken: adding an entry can move the whole vector. For
    // the same reason the cursor keeps an index.
    const size_t at = freshEntry(list, [&](const ConfigurationEntry& c) { return c.value == d.bConfigurationValue; });
    ConfigurationEntry* it = &list[at];
    it->length = uint8_t(n);
    it->value = d.bConfigurationValue;
    it->totalLength = d.wTotalLength;
    if (n > 6)
        it->iConfiguration = d.iConfiguration;
    if (n > 7)
        it->attributes = d.bmAttributes;
    if (n > 8)
        it->maxPower = d.bMaxPower;
    // Interface -1 makes endpoints that come before the first interface of this configuration be
    // ignored.
    cursors[address] = Cursor{int(at), -1, otherSpeed};
    ++changes;
}

void DeviceTable::configurationDescriptor(uint8_t address, const ConfigDescriptor& d, size_t received)
{
    startConfiguration(address, d, received, false);
}

void DeviceTable::otherSpeedConfigurationDescriptor(uint8_t address, const ConfigDescriptor& d, size_t received)
{
    startConfiguration(address, d, received, true);
}

// Follows the same cursor that files the descriptors: with configuration 1 set and the cursor on
// value 2 this is false, while before any is set it is true for both.
bool DeviceTable::inConfiguration(uint8_t address) const
{
    const auto c = cursors.find(address);
    const DeviceEntry* d = device(address);
    if (c == cursors.end() || c->second.otherSpeed || !d || c->second.configuration < 0 ||
        c->second.configuration >= int(d->configurations.size()))
        return false;
    // Before a SET_CONFIGURATION any configuration may become the one in use.
    return d->activeConfiguration < 0 ||
           d->configurations[size_t(c->second.configuration)].value == d->activeConfiguration;
}

void DeviceTable::interfaceDescriptor(uint8_t address, const InterfaceDescriptor& desc, size_t received)
{
    const InterfaceDescriptor d = desc;
    const unsigned n = taken(d.bLength, received, sizeof d);
    DeviceEntry& e = entry(address);
    const auto c = cursors.find(address);
    if (c == cursors.end())
        return;  // an interface outside a configuration set belongs nowhere
    Cursor& cur = c->second;
    std::vector<ConfigurationEntry>* configurations = cursorList(e, cur);
    if (!configurations || n < 4) {
        cur.interface = -1;  // nor do the endpoints after one without its number
        return;
    }
    std::vector<InterfaceEntry>& list = (*configurations)[size_t(cur.configuration)].interfaces;
    // Number and alternate setting together are the key: 1.0 and 1.1 get an entry each, and a
    // second 1.0 replaces the first.
    const size_t at = freshEntry(list, [&](const InterfaceEntry& i) {
        return i.number == d.bInterfaceNumber && i.alternate == d.bAlternateSetting;
    });
    InterfaceEntry* it = &list[at];
    it->length = uint8_t(n);
    it->number = d.bInterfaceNumber;
    it->alternate = d.bAlternateSetting;
    if (n > 5)
        it->cls = d.bInterfaceClass;
    if (n > 6)
        it->subclass = d.bInterfaceSubClass;
    if (n > 7)
        it->protocol = d.bInterfaceProtocol;
    if (n > 8)
        it->iInterface = d.iInterface;
    cur.interface = int(at);
    ++changes;
}

void DeviceTable::endpointDescriptor(uint8_t address, const EndpointDescriptor& desc, size_t received)
{
    const EndpointDescriptor d = desc;
    const unsigned n = taken(d.bLength, received, sizeof d);
    DeviceEntry& e = entry(address);
    const auto c = cursors.find(address);
    if (c == cursors.end() || n < 3)
        return;
    const Cursor cur = c->second;
    std::vector<ConfigurationEntry>* configurations = cursorList(e, cur);
    if (!configurations)
        return;
    std::vector<InterfaceEntry>& list = (*configurations)[size_t(cur.configuration)].interfaces;
    // No interface to join: none came since the configuration, or the last one was cut before its
    // number and alternate setting.
    if (cur.interface < 0 || cur.interface >= int(list.size()))
        return;
    std::vector<EndpointEntry>& eps = list[size_t(cur.interface)].endpoints;
    EndpointEntry* it =
        &eps[freshEntry(eps, [&](const EndpointEntry& x) { return x.bEndpointAddress == d.bEndpointAddress; })];
    it->length = uint8_t(n);
    it->bEndpointAddress = d.bEndpointAddress;
    if (n > 3)
        it->bmAttributes = d.bmAttributes;
    if (n > 5)
        it->wMaxPacketSize = d.wMaxPacketSize;
    if (n > 6)
        it->bInterval = d.bInterval;
    ++changes;
}

void DeviceTable::stringDescriptor(uint8_t address, uint8_t index, const std::string& text)
{
    DeviceEntry& e = entry(address);
    std::string& s = e.strings[index];
    // Counting only real differences keeps repeated reads of the same string from making cached
    // answers and snapshots stale.
    if (s != text) {
        s = text;
        ++changes;
    }
}

// Takes descriptors, strings, speed and hub position along, but the device is unconfigured at its
// new address and has had no transfer there. Whatever an earlier device left at to is overwritten.
void DeviceTable::setAddress(uint8_t from, uint8_t to)
{
    // Going on would reset the configuration and first transfers and lose the cursor of a device
    // that did not move.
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

// Value 0 is kept like the others: configuration() then finds no descriptor of that value and
// falls back to the first described.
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
    // Compared before the fields are overwritten. A split stream repeats the same hub and port
    // many times, and counting each would make the cached answers stale at every token.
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
    // Only the first transfers count: once both are known, nothing but a change (which moves
    // the count) can make a later one count.
    StartedAnswer& known = startedAnswers[(bEndpointAddress & 0x0F) | (bEndpointAddress & 0x80 ? 0x10 : 0)];
    // The slot index drops bits 4 to 6 of the endpoint address, and devices share slots, so both
    // addresses are compared. Endpoint 0x81 uses slot 17, 0x02 slot 2.
    if (known.valid && known.version == changes && known.address == address && known.endpoint == bEndpointAddress)
        return;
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
    // Stored after the count is raised, or the next call would find a newer version and look
    // everything up again.
    known = StartedAnswer{true, changes, address, bEndpointAddress};
}

ClassCode DeviceTable::requestClass(uint8_t address, const SetupDataPackage& setup) const
{
    const DeviceEntry* d = device(address);
    if (!d)
        return ClassCode();
    // The low five bits are the recipient: 0x21 gives 1, an interface, and 0xA2 gives 2, an
    // endpoint. Neither falls back to the device class when undescribed.
    const unsigned recipient = setup.bmRequestType & 0x1F;
    const unsigned low = setup.wIndex & 0xFF;
    if (recipient == 1)
        return d->interfaceCode(low);
    if (recipient == 2) {
        const InterfaceEntry* i = d->endpointInterface(low);
        return i ? i->code() : ClassCode();
    }
    // Class 0 means the interfaces define it, so it does not answer for the device. A descriptor
    // cut at 5 bytes still gives the class, with -1 for subclass and protocol.
    if (d->has(4) && d->cls != 0)
        return ClassCode{d->cls, d->has(5) ? d->subclass : -1, d->has(6) ? d->protocol : -1};
    // A device that SPLIT tokens name as their hub is one, whatever else is known of it.
    return d->splitHub ? ClassCode{usbclass::kHub, -1, -1} : ClassCode();
}

// Must choose as requestClass() does. For an interface recipient the number is returned even if no
// descriptor named it; an endpoint that no interface owns gives -1.
int DeviceTable::requestInterface(uint8_t address, const SetupDataPackage& setup) const
{
    const DeviceEntry* d = device(address);
    const unsigned recipient = setup.bmRequestType & 0x1F;
    if (!d || recipient == 0)
        return -1;
    if (recipient == 1)
        return setup.wIndex & 0xFF;
    const InterfaceEntry* i = recipient == 2 ? d->endpointInterface(setup.wIndex & 0xFF) : nullptr;
    return i ? i->number : -1;
}

const InterfaceEntry* DeviceTable::interfaceOfEndpoint(uint8_t address, unsigned endpoint, bool in) const
{
    const DeviceEntry* d = device(address);
    return d ? d->endpointInterface((endpoint & 0x0F) | (in ? 0x80 : 0)) : nullptr;
}

// A missing interface is cached too, so an undescribed endpoint costs no new search per packet.
// Devices using the same endpoint number and direction share a slot and replace each other's
// answer.
bool DeviceTable::endpointInterface(uint8_t address, unsigned endpoint, bool in, ClassCode& code, uint8_t& number)
{
    EndpointAnswer& a = endpointAnswers[(endpoint & 0x0F) | (in ? 0x10 : 0)];
    if (!a.valid || a.version != changes || a.address != address) {
        const InterfaceEntry* i = interfaceOfEndpoint(address, endpoint, in);
        a.valid = true;
        a.version = changes;
        a.address = address;
        a.found = i != nullptr;
        a.code = i ? i->code() : ClassCode();
        a.number = i ? i->number : 0;
    }
    code = a.code;
    number = a.number;
    return a.found;
}

ClassCode DeviceTable::interfaceCode(uint8_t address, unsigned number) const
{
    const DeviceEntry* d = device(address);
    return d ? d->interfaceCode(number) : ClassCode();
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
    if (!d.has(7) || d.maxPacketSize0 != 8)
        return false;
    // An endpoint cut before its packet size counts against low speed. A device without endpoints
    // here is judged by its control endpoint alone and passes.
    for (const ConfigurationEntry& c : d.configurations)
        for (const InterfaceEntry& i : c.interfaces)
            for (const EndpointEntry& e : i.endpoints)
                if (!e.has(4, 2) || e.transferType() != 3 || e.maxPacketSize() > 8)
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
        // The speed is filled in on the copy, so the table still holds Unknown and a bus speed
        // learnt later takes over from the guess.
        DeviceEntry d = kv.second;
        // A speed from SPLIT tokens wins, then the one from SOFs; the guess applies only when
        // neither is known, which its reasoning needs.
        if (d.speed == UsbSpeed::Unknown)
            d.speed = busSpeed != UsbSpeed::Unknown ? busSpeed : looksLowSpeed(d) ? UsbSpeed::Low : UsbSpeed::Unknown;
        out.push_back(std::move(d));
    }
    return out;
}
