// Fuzz harnesses for the class and descriptor decoders fed their own input formats: HID report
// descriptors, class descriptors, mass storage wrappers, the device table with its tree, and
// control transfers built around fuzzed descriptor bytes for the whole decoder.
#include "harness.h"

#include "classdescriptors.h"
#include "crc.h"
#include "dataparse.h"
#include "devicetree.h"
#include "hidreport.h"
#include "massstorage.h"
#include "usbclasses.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextCodec>

#include <algorithm>
#include <cstring>
#include <vector>

namespace fuzzharness {

namespace {

// Passing a ConverterState keeps a sequence cut off at the end apart from a malformed one: a lone
// 0xC3 as the last byte shows up in remainingChars, not in invalidChars. Both must be zero, so
// truncated text fails as well.
bool validUtf8(const std::string& text)
{
    static QTextCodec* const codec = QTextCodec::codecForName("UTF-8");
    QTextCodec::ConverterState state;
    codec->toUnicode(text.data(), int(text.size()), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

// Returns the first fault met, or an empty string. The name is checked before the lines because a
// line's fault message quotes it. A block with no name and no lines passes, so callers that
// require a name test for that themselves.
std::string checkBlock(const DetailBlock& block)
{
    if (!validUtf8(block.name))
        return "a block's name is not valid UTF-8";
    for (const DetailLine& l : block.lines)
        if (!validUtf8(l.field) || !validUtf8(l.value) || !validUtf8(l.description))
            return "a line of block \"" + block.name + "\" is not valid UTF-8";
    return {};
}

// A control character that must not reach a text output: C0 but the newline, DEL, C1.
bool hasControl(const QString& text, bool newlines)
{
    for (const QChar c : text) {
        // The test is on UTF-16 units. Surrogates lie far above 0x9F, so characters outside the
        // basic plane do not trip it. The newlines flag exempts '\n' alone; a tab or a carriage
        // return still counts as a control character.
        const ushort u = c.unicode();
        if ((u < 0x20 && !(newlines && u == '\n')) || u == 0x7F || (u >= 0x80 && u <= 0x9F))
            return true;
    }
    return false;
}

// A cursor over the fuzzer's bytes, which it does not own. Reads past the end give zeros or
// shorter vectors instead of failing, so an operation cut off by the end of the input still runs,
// and loops on remaining() end.
class Input
{
public:
    Input(const uint8_t* data, size_t size) : p(data), left(size) {}
    size_t remaining() const { return left; }
    uint8_t byte()
    {
        if (left == 0)
            return 0;
        --left;
        return *p++;
    }
    std::vector<uint8_t> bytes(size_t n)
    {
        // Clamped first, so a count larger than the input is harmless: asking for 200 with 5 left
        // returns 5 and leaves none.
        n = std::min(n, left);
        std::vector<uint8_t> out(p, p + n);
        p += n;
        left -= n;
        return out;
    }

private:
    const uint8_t* p;
    size_t left;
};

// A record filled with the bytes given, zeros past them.
template <typename Record>
Record record(const std::vector<uint8_t>& bytes)
{
    Record r;
    std::memset(static_cast<void*>(&r), 0, sizeof r);
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    // Bytes past the record's size are dropped here; callers pass the received count to the table
    // separately.
    if (!bytes.empty())
        std::memcpy(&r, bytes.data(), std::min(bytes.size(), sizeof r));
    return r;
}

}  // namespace

std::string runHidreport(const uint8_t* data, size_t size)
{
    const hidreport::Parsed parsed = hidreport::parse(data, size);
    // The items cover the bytes from the start without a gap, each inside the input.
    size_t end = 0;
    // Here end is the offset where the next item has to begin. A short item at 0 with one data
    // byte covers 2 bytes, so the following item must be at offset 2.
    for (const hidreport::Item& item : parsed.items) {
        if (item.offset != end)
            return "item at " + std::to_string(item.offset) + " does not follow the last one";
        // A long item has three bytes ahead of its data, a short one has a single prefix byte: 10
        // data bytes make 13 bytes as a long item.
        const size_t length = item.type == hidreport::ItemType::Long ? 3 + size_t(item.size) : 1 + size_t(item.size);
        if (item.offset + length > size)
            return "item at " + std::to_string(item.offset) + " runs past the end";
        end = item.offset + length;
    }
    // Checks both directions at once: no error exactly when the items reach the end of the input.
    // An empty input has no items and end equal to size, so it must parse without an error.
    if (parsed.error.empty() != (end == size))
        return "the parser stopped at " + std::to_string(end) + " of " + std::to_string(size) +
               (parsed.error.empty() ? " without an error" : " with an error after all bytes");
    if (!parsed.error.empty() && parsed.errorOffset != end)
        return "the error is at another byte than where parsing stopped";

    const DetailBlock block = hidreport::block(data, size);
    // One line an item, plus one more for the error when parsing stopped early.
    if (block.lines.size() != parsed.items.size() + (parsed.error.empty() ? 0 : 1))
        return "the block has another number of lines than there are items";
    return checkBlock(block);
}

std::string runClassdesc(const uint8_t* data, size_t size)
{
    if (size == 0)
        return {};
    // The interface the descriptor follows decides what some type codes mean.
    // Its subclass and protocol too: bits 4..5 and 6..7 of the first byte pick them.
    static const int kClasses[] = {usbclass::kUnknown, usbclass::kHid,         usbclass::kCdc,   usbclass::kCdcData,
                                   usbclass::kHub,     usbclass::kMassStorage, usbclass::kAudio, 0xFE};
    static const int kSubclasses[] = {-1, 0x01, 0x02, 0x03};
    static const int kProtocols[] = {-1, 0x00, 0x02, 0x20};
    // The low four bits wrap over the eight classes, so 0x05 and 0x0D pick the same one. As a
    // whole example, 0x95 picks entry 5, mass storage, with subclass 0x01 (bits 4..5 are 1) and
    // protocol 0x02 (bits 6..7 are 2).
    const int cls = kClasses[(data[0] & 0x0F) % (sizeof kClasses / sizeof kClasses[0])];
    // A negative class carries no subclass or protocol, whatever the upper bits say: both become
    // -1.
    const ClassCode code{cls, cls < 0 ? -1 : kSubclasses[(data[0] >> 4) & 3], cls < 0 ? -1 : kProtocols[data[0] >> 6]};
    DetailBlock block;
    const bool decoded = classdesc::decode(data + 1, size - 1, code, block);
    // The decoder must leave the block untouched when it refuses, so a caller can go on to use the
    // same block for something else.
    if (!decoded && (!block.lines.empty() || !block.name.empty()))
        return "a descriptor that was not decoded left lines";
    if (decoded && block.name.empty())
        return "a decoded descriptor has no name";
    return checkBlock(block);
}

std::string runMassstorage(const uint8_t* data, size_t size)
{
    DetailBlock cbw, csw;
    // Both decoders see the same input, each with its own block, so lines written by one cannot
    // hide a fault of the other.
    const bool isCbw = massstorage::decodeCbw(data, size, cbw);
    const bool isCsw = massstorage::decodeCsw(data, size, csw);
    // The decoder must accept exactly the inputs of the right length and signature, no more and no
    // fewer. The length is compared first, so memcmp does not read an input of another size.
    if (isCbw != (size == massstorage::kCbwLength && std::memcmp(data, "USBC", 4) == 0))
        return "a command block wrapper was decoded or refused against its length and signature";
    if (isCsw != (size == massstorage::kCswLength && std::memcmp(data, "USBS", 4) == 0))
        return "a command status wrapper was decoded or refused against its length and signature";
    std::string fault = checkBlock(cbw);
    if (fault.empty())
        fault = checkBlock(csw);
    return fault;
}

std::string runDevices(const uint8_t* data, size_t size)
{
    Input in(data, size);
    DeviceTable table;
    while (in.remaining() > 0) {
        const uint8_t op = in.byte() % 12;
        const uint8_t address = in.byte() & 0x7F;
        switch (op) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4: {
            const size_t received = in.byte();
            const std::vector<uint8_t> bytes = in.bytes(received);
            // The table is given the number of bytes that were really there, not the count the
            // input claimed: a count of 18 with 5 bytes left passes 5, and the rest of the record
            // is zeros.
            if (op == 0)
                table.deviceDescriptor(address, record<DeviceDescriptor>(bytes), bytes.size());
            else if (op == 1)
                table.configurationDescriptor(address, record<ConfigDescriptor>(bytes), bytes.size());
            else if (op == 2)
                table.otherSpeedConfigurationDescriptor(address, record<ConfigDescriptor>(bytes), bytes.size());
            else if (op == 3)
                table.interfaceDescriptor(address, record<InterfaceDescriptor>(bytes), bytes.size());
            else
                table.endpointDescriptor(address, record<EndpointDescriptor>(bytes), bytes.size());
            break;
        }
        case 5: {
            const uint8_t index = in.byte();
            const std::vector<uint8_t> bytes = in.bytes(in.byte());
            const std::string text = stringDescriptorText(bytes.data(), bytes.size());
            if (!validUtf8(text))
                return "a string descriptor's text is not valid UTF-8";
            // Newlines are refused too. The text ends up in the tree, where an extra line would
            // upset the count of one line a node made below.
            if (hasControl(QString::fromStdString(text), false))
                return "a string descriptor's text holds a control character";
            table.stringDescriptor(address, index, text);
            break;
        }
        case 6: table.setAddress(address, in.byte() & 0x7F); break;
        case 7: table.setConfiguration(address, in.byte()); break;
        case 8: {
            // Held in a variable because one byte supplies two arguments: 0x83 gives port 3 and
            // true for the flag. It is also read before the byte for the last argument, whatever
            // order the arguments are evaluated in.
            const uint8_t port = in.byte();
            table.splitTransaction(address, port & 0x7F, port & 0x80, in.byte() & 0x7F);
            break;
        }
        case 9: table.setBusSpeed(UsbSpeed(in.byte() % 4)); break;
        case 10: table.transferStarted(address, in.byte(), uint32_t(in.byte()) << 8 | in.byte()); break;
        default: table.descriptorChainStarted(address); break;
        }
    }

    const DeviceList devices = table.snapshot();
    // One line a node: a string can start no line of its own.
    size_t nodes = 0;
    // Counts what the tree should print. A device with one configuration and two interfaces,
    // having 1 and 2 endpoints, gives 1 + 1 + (1 + 1) + (1 + 2) = 7 nodes.
    for (const DeviceEntry& d : devices) {
        ++nodes;
        for (const devicetree::ConfigurationRef& c : devicetree::configurationsOf(d)) {
            ++nodes;
            for (const InterfaceEntry& i : c.entry->interfaces)
                nodes += 1 + i.endpoints.size();
        }
    }
    const QString text = devicetree::text(devices);
    // Needed for the count that follows: newlines equal lines only if the last line is ended as
    // well.
    if (!text.endsWith('\n'))
        return "the tree's text does not end with a newline";
    const size_t lines = size_t(text.count('\n'));
    // With no devices there are no nodes, yet the text must still be one line.
    if (lines != std::max<size_t>(nodes, 1))
        return "the tree's text has " + std::to_string(lines) + " lines for " + std::to_string(nodes) + " nodes";
    if (hasControl(text, true))
        return "the tree's text holds a control character";

    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(devicetree::json(devices), &error);
    if (error.error != QJsonParseError::NoError)
        return "the tree's JSON does not parse: " + error.errorString().toStdString();
    // A missing or mistyped "devices" member reads as an empty array, so it is caught here
    // whenever the table holds a device.
    if (size_t(json.object().value("devices").toArray().size()) != devices.size())
        return "the tree's JSON holds another number of devices";
    return {};
}

// ---- control transfers with valid CRCs around fuzzed descriptor bytes ----

namespace {

using Packet = std::vector<uint8_t>;

// Packs the token as it goes over the bus: seven address bits and the endpoint's lowest bit in the
// second byte, the endpoint's other three bits in the third, with the CRC above them. Address 5
// and endpoint 3 give 0x85, then 1 in the low three bits.
Packet tokenPacket(uint8_t pid, uint8_t address, uint8_t endpoint)
{
    Packet t{pid, uint8_t((address & 0x7F) | (endpoint & 1) << 7), uint8_t((endpoint >> 1) & 7)};
    // The CRC covers the 11 address and endpoint bits, so those must be in place first; it then
    // fills the five bits still zero.
    t[2] = uint8_t(t[2] | usbcrc::crc5(t.data() + 1, 11) << 3);
    return t;
}

// The CRC covers the payload but not the PID, and goes out low byte first, making the packet n + 3
// bytes long. The payload may be null when n is 0, as in the status stage.
Packet dataPacket(uint8_t pid, const uint8_t* payload, size_t n)
{
    Packet d{pid};
    d.insert(d.end(), payload, payload + n);
    const uint16_t crc = usbcrc::crc16(payload, n);
    d.push_back(uint8_t(crc & 0xFF));
    d.push_back(uint8_t(crc >> 8));
    return d;
}

void transaction(std::vector<Packet>& out, uint8_t tokenPid, uint8_t address, uint8_t endpoint, uint8_t dataPid,
                 const uint8_t* payload, size_t n)
{
    out.push_back(tokenPacket(tokenPid, address, endpoint));
    out.push_back(dataPacket(dataPid, payload, n));
    out.push_back(Packet{Pid::ACK});
}

// The descriptor requests a host makes: type, recipient and request kind.
struct DescriptorRequest {
    // For SET_DESCRIPTOR, runControl clears bit 7, the direction bit, so 0x80 becomes 0x00 and
    // 0x81 becomes 0x01.
    uint8_t bmRequestType;
    uint8_t type;
};
// Indexed by the selector's low three bits, so it must keep eight entries, and their order is part
// of the input format.
constexpr DescriptorRequest kRequests[] = {
    {0x80, 1}, {0x80, 2}, {0x80, 3}, {0x81, 0x22}, {0xA0, 0x29}, {0x80, 6}, {0x80, 0x0F}, {0x80, 7},
};

}  // namespace

// Turns the input into whole transactions, frames them for runDecoder and returns its verdict. The
// valid CRCs spare the fuzzer from having to find them, so its changes go into descriptor
// contents.
std::string runControl(const uint8_t* data, size_t size)
{
    Input in(data, size);
    const uint8_t mode = in.byte() & (kDecoderLive | kDecoderReplayAfter);
    std::vector<Packet> packets;
    while (in.remaining() > 0) {
        const uint8_t selector = in.byte();
        const uint8_t address = in.byte() & 0x7F;
        const uint16_t wLength = uint16_t(in.byte() | in.byte() << 8);
        const size_t length = size_t(in.byte()) << 8 | in.byte();
        // May be shorter than asked for. Nothing ties its size to wLength, so the data stage can
        // carry more or less than the request announced.
        const std::vector<uint8_t> bytes = in.bytes(length);
        if (selector & 0x80) {
            // Bulk traffic on an endpoint the descriptors may have described: one packet.
            const bool inDirection = selector & 0x40;
            transaction(packets, inDirection ? Pid::IN : Pid::OUT, address, selector & 0x0F,
                        (selector & 0x20) ? Pid::DATA1 : Pid::DATA0, bytes.data(),
                        std::min<size_t>(bytes.size(), 1024));
            continue;
        }
        const DescriptorRequest r = kRequests[selector & 7];
        const bool setDescriptor = selector & 0x08;
        // Gives 8, 16, 32 or 64 bytes.
        const size_t maxPacket = size_t(8) << ((selector >> 4) & 3);
        // clang-format off
        const uint8_t setup[8] = {uint8_t(setDescriptor ? r.bmRequestType & 0x7F : r.bmRequestType),
                                  uint8_t(setDescriptor ? Request::SET_DESCRIPTOR : Request::GET_DESCRIPTOR),
                                  uint8_t(selector >> 6),  // the descriptor index
                                  r.type, 0, 0, uint8_t(wLength & 0xFF), uint8_t(wLength >> 8)};
        // clang-format on
        transaction(packets, Pid::SETUP, address, 0, Pid::DATA0, setup, sizeof setup);
        // The data stage in packets of the control endpoint's size, a short or empty one last.
        const uint8_t stagePid = setDescriptor ? Pid::OUT : Pid::IN;
        // The setup packet used DATA0, so the data stage starts with DATA1 and alternates from
        // there.
        uint8_t toggle = Pid::DATA1;
        size_t at = 0;
        // Runs at least once, and ends on the first packet below maxPacket. With a size of 8, 18
        // bytes go as 8, 8 and 2; 16 bytes go as 8, 8 and an empty packet; no bytes give one empty
        // packet.
        do {
            const size_t n = std::min(maxPacket, bytes.size() - at);
            transaction(packets, stagePid, address, 0, toggle, bytes.data() + at, n);
            toggle = toggle == Pid::DATA1 ? Pid::DATA0 : Pid::DATA1;
            at += n;
            if (n < maxPacket)
                break;
        } while (at <= bytes.size());
        // The status stage: an empty packet the other way.
        transaction(packets, setDescriptor ? Pid::IN : Pid::OUT, address, 0, Pid::DATA1, nullptr, 0);
    }

    // The decoder harness's own framing: its header, then each packet after its length.
    std::vector<uint8_t> framed{0x00, 0xFF, 0xFF, mode};
    for (const Packet& p : packets) {
        // 255 is the mark of the long form, so a packet of exactly 255 bytes must use it too. A
        // bulk packet with 1024 payload bytes is 1027 long and is framed as 255, 0x04, 0x03.
        if (p.size() < 255) {
            framed.push_back(uint8_t(p.size()));
        } else {
            framed.push_back(255);
            framed.push_back(uint8_t(p.size() >> 8));
            framed.push_back(uint8_t(p.size() & 0xFF));
        }
        framed.insert(framed.end(), p.begin(), p.end());
    }
    return runDecoder(framed.data(), framed.size());
}

}  // namespace fuzzharness
