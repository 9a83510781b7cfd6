// Packed records of raw USB packets, transactions, transfers, requests and descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The descriptor and request records are filled by copying wire bytes into them; their
// multi-byte fields are little-endian on the wire, as on the hosts this program runs on.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "descriptor records assume a little-endian host");

// Longest packet the decoder takes; longer ones are cut to this size before decoding.
constexpr int kMaxPacketBytes = 4096;
// Most bytes a hex dump shows: 3 characters a byte, the last without its blank, plus the
// terminator, in a 4096-character buffer.
constexpr int kMaxHexDumpBytes = 1365;

// One raw packet as the capture library delivered it.
struct UsbPacket {
    uint64_t timestamp = 0;      // nanoseconds
    int32_t length = 0;          // number of bytes of the packet
    std::vector<uint8_t> bytes;  // PID first
};

#pragma pack(push, 1)

// Facts common to every decoded packet.
struct PackageInfo {
    uint8_t pid;
    uint64_t interval;   // nanoseconds since the previous decoded packet
    uint64_t timestamp;  // nanoseconds
    uint32_t index;      // packet number, from 1
    uint16_t length;     // bytes of a data packet; 0 for tokens and handshakes
};

struct PackageToken {
    PackageInfo info;
    uint8_t raw[4];  // first bytes of the token, PID first; zeros past its end
};

struct PackageData {
    PackageInfo info;
    uint8_t pid;
    uint8_t bytes[kMaxPacketBytes];  // whole packet, PID first, CRC last
    uint16_t crc16;                  // last two bytes, the last one high
};

struct PackageHandShake {
    PackageInfo info;
    uint8_t pid;
};

// What an endpoint descriptor taught about one endpoint.
struct PointInfo {
    uint8_t type;           // 0 control, 1 isochronous, 2 bulk, 3 interrupt
    uint8_t address;        // device address
    uint8_t endpoint;       // endpoint number
    uint8_t direction;      // 8 IN, 0 OUT
    int32_t maxPacketSize;  // wMaxPacketSize bits 0..10
};

struct TransactionHead {
    uint64_t interval;
    uint64_t timestamp;
    uint32_t startIndex;
    uint32_t endIndex;
    uint8_t started;  // 1 once any transaction has started
};

struct TransactionData : TransactionHead {
    PackageToken token;          // the starting token
    PackageData data;            // last data packet while this record was current (not its bytes)
    PackageHandShake handShake;  // last handshake while this record was current
};

struct TransferHead {
    uint8_t type;  // 0 control, 1 isochronous, 2 bulk, 3 interrupt; 0xFF before the first
    uint8_t address;
    uint8_t endpoint;
    uint8_t direction;  // 8 IN, 0 OUT; 0 for control
    int32_t maxPacketSize;
    uint64_t interval;
    uint64_t timestamp;
    uint32_t startIndex;
    uint32_t endIndex;
    uint8_t stage;  // a TransferStage value: 0 idle, 4 running, 8 complete
};

struct TransfersData : TransferHead {
    TransactionData transaction;  // cleared at each transfer start, otherwise unused
    // A control transfer's request name, decided when its SETUP is decoded (static text);
    // null until then and for other transfers.
    const char* requestName;
};

// The 8-byte payload of a SETUP data stage.
struct SetupDataPackage {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};

struct DeviceDescriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
};

struct ConfigDescriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t wTotalLength;
    uint8_t bNumInterfaces;
    uint8_t bConfigurationValue;
    uint8_t iConfiguration;
    uint8_t bmAttributes;
    uint8_t bMaxPower;
};

struct InterfaceDescriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bInterfaceNumber;
    uint8_t bAlternateSetting;
    uint8_t bNumEndpoints;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t iInterface;
};

// Standard endpoint descriptor plus the two audio-class fields.
struct EndpointDescriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bEndpointAddress;
    uint8_t bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t bInterval;
    uint8_t bRefresh;
    uint8_t bSynchAddress;
};

struct StringDescriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t wData[62];  // UTF-16 code units
};

#pragma pack(pop)

static_assert(sizeof(PackageInfo) == 23, "PackageInfo is packed");
static_assert(sizeof(PackageToken) == 27, "PackageToken is packed");
static_assert(sizeof(PackageData) == 23 + 1 + kMaxPacketBytes + 2, "PackageData is packed");
static_assert(sizeof(PackageHandShake) == 24, "PackageHandShake is packed");
static_assert(sizeof(PointInfo) == 8, "PointInfo is packed");
static_assert(sizeof(SetupDataPackage) == 8, "a SETUP data stage is 8 bytes");
static_assert(sizeof(DeviceDescriptor) == 18, "device descriptor is 18 bytes");
static_assert(sizeof(ConfigDescriptor) == 9, "configuration descriptor is 9 bytes");
static_assert(sizeof(InterfaceDescriptor) == 9, "interface descriptor is 9 bytes");
static_assert(sizeof(EndpointDescriptor) == 9, "endpoint descriptor record is 9 bytes");
static_assert(sizeof(StringDescriptor) == 126, "string descriptor record is 126 bytes");

// PIDs, the whole first byte with its check nibble.
namespace Pid {
constexpr uint8_t OUT = 0xE1;
constexpr uint8_t IN = 0x69;
constexpr uint8_t SOF = 0xA5;
constexpr uint8_t SETUP = 0x2D;
constexpr uint8_t PING = 0xB4;
constexpr uint8_t SPLIT = 0x78;
constexpr uint8_t PRE_ERR = 0x3C;  // PRE token with 2 bytes or more, ERR handshake with 1
constexpr uint8_t DATA0 = 0xC3;
constexpr uint8_t DATA1 = 0x4B;
constexpr uint8_t DATA2 = 0x87;
constexpr uint8_t MDATA = 0x0F;
constexpr uint8_t ACK = 0xD2;
constexpr uint8_t NAK = 0x5A;
constexpr uint8_t STALL = 0x1E;
constexpr uint8_t NYET = 0x96;
constexpr uint8_t END_MARKER = 0xFE;  // closes the open transaction and transfer
}  // namespace Pid

// The tokens that start a transaction with rows of its own (PING and SPLIT have none).
constexpr bool isTransactionToken(uint8_t pid)
{
    return pid == Pid::SETUP || pid == Pid::IN || pid == Pid::OUT;
}

// Transfer types, as an endpoint descriptor's bmAttributes bits 0..1 give them.
namespace TransferType {
constexpr uint8_t CONTROL = 0;
constexpr uint8_t ISOCHRONOUS = 1;
constexpr uint8_t BULK = 2;
constexpr uint8_t INTERRUPT = 3;
}  // namespace TransferType

// Standard request codes (bRequest) that the decoder acts on.
namespace Request {
constexpr uint8_t SET_ADDRESS = 5;
constexpr uint8_t GET_DESCRIPTOR = 6;
constexpr uint8_t SET_DESCRIPTOR = 7;
constexpr uint8_t SET_CONFIGURATION = 9;
}  // namespace Request

// Fields of a token, from its first bytes (PID first; zeros past the end of a short token).
// W = raw[1] + 256 * raw[2].
namespace TokenField {
// Copies the first four bytes of a packet of len bytes into raw, zeros past its end: a token
// shorter than its format reads zeros for the missing bytes.
constexpr void copy(const uint8_t* p, int len, uint8_t raw[4])
{
    for (int i = 0; i < 4; ++i)
        raw[i] = i < len ? p[i] : 0;
}
constexpr unsigned word(const uint8_t* raw)
{
    return raw[1] | unsigned(raw[2]) << 8;
}
constexpr uint8_t addr(const uint8_t* raw)
{
    return raw[1] & 0x7F;
}
constexpr uint8_t point(const uint8_t* raw)
{
    return (word(raw) >> 7) & 0x0F;
}
constexpr uint16_t frame(const uint8_t* raw)
{
    return word(raw) & 0x7FF;
}
constexpr uint8_t crc5(const uint8_t* raw)
{
    return raw[2] >> 3;
}
// A SPLIT token has four bytes: the hub address in bits 0..6 of raw[1], and bit 7 set for a
// complete split, clear for a start split.
constexpr bool splitComplete(const uint8_t* raw)
{
    return raw[1] & 0x80;
}
constexpr uint8_t splitHubAddr(const uint8_t* raw)
{
    return raw[1] & 0x7F;
}
constexpr uint8_t splitPort(const uint8_t* raw)
{
    return raw[2] & 0x7F;
}
constexpr uint8_t splitS(const uint8_t* raw)
{
    return raw[2] >> 7;
}
constexpr uint8_t splitEU(const uint8_t* raw)
{
    return raw[3] & 1;
}
constexpr uint8_t splitET(const uint8_t* raw)
{
    return (raw[3] >> 1) & 3;
}
constexpr uint8_t splitCrc5(const uint8_t* raw)
{
    return raw[3] >> 3;
}
}  // namespace TokenField

enum class PidKind : uint8_t { Token, Data, Handshake, TokenOrHandshake };

struct PidEntry {
    uint8_t pid;
    const char* name;
    PidKind kind;
};

// PID vocabulary. 0x3C has no name as a token ("PRE" is this program's choice) and is
// "ERR" as a handshake.
// clang-format off
constexpr PidEntry kPidTable[] = {
    {Pid::OUT, "OUT", PidKind::Token},       {Pid::IN, "IN", PidKind::Token},
    {Pid::SOF, "SOF", PidKind::Token},       {Pid::SETUP, "SETUP", PidKind::Token},
    {Pid::PING, "PING", PidKind::Token},     {Pid::SPLIT, "SPLIT", PidKind::Token},
    {Pid::PRE_ERR, "PRE", PidKind::TokenOrHandshake},
    {Pid::DATA0, "DATA0", PidKind::Data},    {Pid::DATA1, "DATA1", PidKind::Data},
    {Pid::DATA2, "DATA2", PidKind::Data},    {Pid::MDATA, "MDATA", PidKind::Data},
    {Pid::ACK, "ACK", PidKind::Handshake},   {Pid::NAK, "NAK", PidKind::Handshake},
    {Pid::STALL, "STALL", PidKind::Handshake}, {Pid::NYET, "NYET", PidKind::Handshake},
};
// clang-format on
static_assert(sizeof(kPidTable) / sizeof(kPidTable[0]) == 15, "fifteen PIDs");

// What a packet is by its PID and length, as the PID table says: a token or data packet has two
// bytes or more, a handshake exactly one (0x3C is a PRE token or an ERR handshake). The values
// are the classes the packet records keep.
enum class PacketKind : uint8_t { None = 0, Token = 1, Data = 2, Handshake = 3 };
// The table above by PID, for packets of one byte and of two or more: every packet is looked
// up, so one index instead of a search.
struct PacketKinds {
    PacketKind single[256];
    PacketKind longer[256];
};
constexpr PacketKinds makePacketKinds()
{
    PacketKinds k{};
    for (const PidEntry& e : kPidTable) {
        const bool token = e.kind == PidKind::Token || e.kind == PidKind::TokenOrHandshake;
        const bool handshake = e.kind == PidKind::Handshake || e.kind == PidKind::TokenOrHandshake;
        k.longer[e.pid] = token ? PacketKind::Token : e.kind == PidKind::Data ? PacketKind::Data : PacketKind::None;
        k.single[e.pid] = handshake ? PacketKind::Handshake : PacketKind::None;
    }
    return k;
}
inline constexpr PacketKinds kPacketKinds = makePacketKinds();
constexpr PacketKind packetKindOf(uint8_t pid, int len)
{
    return len >= 2 ? kPacketKinds.longer[pid] : len == 1 ? kPacketKinds.single[pid] : PacketKind::None;
}
// The PID alone: a token PID (SOF and SPLIT included, not 0x3C), a data PID.
constexpr bool isTokenPid(uint8_t pid)
{
    for (const PidEntry& e : kPidTable)
        if (e.pid == pid)
            return e.kind == PidKind::Token;
    return false;
}
constexpr bool isDataPid(uint8_t pid)
{
    for (const PidEntry& e : kPidTable)
        if (e.pid == pid)
            return e.kind == PidKind::Data;
    return false;
}
constexpr bool isHandshakePid(uint8_t pid)
{
    for (const PidEntry& e : kPidTable)
        if (e.pid == pid)
            return e.kind == PidKind::Handshake || e.kind == PidKind::TokenOrHandshake;
    return false;
}
// The tokens that name an address and an endpoint.
constexpr bool isAddressedToken(uint8_t pid)
{
    return isTransactionToken(pid) || pid == Pid::PING;
}

// Name of a PID as the rows show it (a 1-byte 0x3C is "ERR"); null when unknown.
constexpr const char* pidName(uint8_t pid, int len)
{
    if (pid == Pid::PRE_ERR)
        return len <= 1 ? "ERR" : "PRE";
    for (const PidEntry& e : kPidTable)
        if (e.pid == pid)
            return e.name;
    return nullptr;
}
