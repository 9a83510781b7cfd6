// CRC5 and CRC16 of USB packets, from tables built at compile time.
#include "crc.h"

#include "packetstore.h"
#include "usbrecords.h"

#include <array>
#include <cstdio>

namespace usbcrc {

namespace {

// Both CRCs run least significant bit first: the polynomials are reflected
// (x^5 + x^2 + 1 -> 0x14, x^16 + x^15 + x^2 + 1 -> 0xA001), the registers start all ones and
// the result is their complement.
constexpr unsigned kCrc5Poly = 0x14;
constexpr unsigned kCrc16Poly = 0xA001;

constexpr unsigned stepBit(unsigned reg, unsigned poly)
{
    return (reg & 1) ? (reg >> 1) ^ poly : reg >> 1;
}

template <typename T>
constexpr std::array<T, 256> makeTable(unsigned poly)
{
    std::array<T, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned reg = i;
        for (int b = 0; b < 8; ++b)
            reg = stepBit(reg, poly);
        table[i] = T(reg);
    }
    return table;
}

constexpr auto kCrc5Table = makeTable<uint8_t>(kCrc5Poly);
constexpr auto kCrc16Table = makeTable<uint16_t>(kCrc16Poly);

// Eight tables for eight bytes a step: table k gives the register after byte i and k zero bytes.
constexpr std::array<std::array<uint16_t, 256>, 8> makeSlices()
{
    std::array<std::array<uint16_t, 256>, 8> t{};
    t[0] = makeTable<uint16_t>(kCrc16Poly);
    for (int k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = uint16_t(t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8));
    return t;
}
constexpr auto kCrc16Slices = makeSlices();

// Bits of a token's fields covered by the CRC5: address and endpoint (or a SOF's frame
// number) are 11, a SPLIT's fields 19.
constexpr int kTokenBits = 11;
constexpr int kSplitBits = 19;

std::string crc5Error(unsigned expected, unsigned found)
{
    char text[48];
    std::snprintf(text, sizeof text, "bad CRC5 (expected 0x%02x, found 0x%02x)", expected, found);
    return text;
}

std::string crc16Error(unsigned expected, unsigned found)
{
    char text[48];
    std::snprintf(text, sizeof text, "bad CRC16 (expected 0x%04x, found 0x%04x)", expected, found);
    return text;
}

// The CRC5 check of a token whose fields span `bits` bits after the PID; its CRC5 fills the
// top five bits of the byte after them.
std::string tokenError(const uint8_t* packet, size_t length, int bits)
{
    const size_t crcByte = size_t(bits / 8) + 1;
    if (length <= crcByte)
        return std::string();
    const unsigned expected = crc5(packet + 1, bits);
    const unsigned found = packet[crcByte] >> 3;
    return expected == found ? std::string() : crc5Error(expected, found);
}

}  // namespace

uint8_t crc5(const uint8_t* data, int bits)
{
    unsigned reg = 0x1F;
    for (; bits >= 8; bits -= 8)
        reg = kCrc5Table[(reg ^ *data++) & 0xFF];
    if (bits > 0) {
        reg ^= *data & ((1u << bits) - 1);
        for (int b = 0; b < bits; ++b)
            reg = stepBit(reg, kCrc5Poly);
    }
    return uint8_t(~reg & 0x1F);
}

uint16_t crc16(const uint8_t* payload, size_t length)
{
    unsigned reg = 0xFFFF;
    size_t i = 0;
    // Eight bytes a step: the register folds into the first two, the rest go in as they are.
    for (; i + 8 <= length; i += 8) {
        const uint8_t* b = payload + i;
        const unsigned lo = (reg ^ b[0]) & 0xFF, hi = ((reg >> 8) ^ b[1]) & 0xFF;
        reg = kCrc16Slices[7][lo] ^ kCrc16Slices[6][hi] ^ kCrc16Slices[5][b[2]] ^ kCrc16Slices[4][b[3]] ^
              kCrc16Slices[3][b[4]] ^ kCrc16Slices[2][b[5]] ^ kCrc16Slices[1][b[6]] ^ kCrc16Slices[0][b[7]];
    }
    for (; i < length; ++i)
        reg = kCrc16Table[(reg ^ payload[i]) & 0xFF] ^ (reg >> 8);
    return uint16_t(~reg & 0xFFFF);
}

Check packetCheck(const uint8_t* packet, size_t length)
{
    if (length == 0)
        return NothingToCheck;
    int bits = kTokenBits;
    switch (packet[0]) {
    case Pid::SPLIT: bits = kSplitBits; [[fallthrough]];
    case Pid::SOF:
    case Pid::SETUP:
    case Pid::IN:
    case Pid::OUT:
    case Pid::PING: {
        const size_t crcByte = size_t(bits / 8) + 1;
        if (length <= crcByte)
            return NothingToCheck;
        return crc5(packet + 1, bits) == packet[crcByte] >> 3 ? Sound : Bad;
    }
    case Pid::DATA0:
    case Pid::DATA1:
    case Pid::DATA2:
    case Pid::MDATA: {
        if (length < 3)
            return NothingToCheck;
        const unsigned found = packet[length - 2] | unsigned(packet[length - 1]) << 8;
        return crc16(packet + 1, length - 3) == found ? Sound : Bad;
    }
    default: return NothingToCheck;
    }
}

std::string packetError(const uint8_t* packet, size_t length)
{
    if (length == 0)
        return std::string();
    switch (packet[0]) {
    case Pid::SOF:
    case Pid::SETUP:
    case Pid::IN:
    case Pid::OUT:
    case Pid::PING: return tokenError(packet, length, kTokenBits);
    case Pid::SPLIT: return tokenError(packet, length, kSplitBits);
    case Pid::DATA0:
    case Pid::DATA1:
    case Pid::DATA2:
    case Pid::MDATA: {
        // PID, payload, CRC16 low byte, high byte.
        if (length < 3)
            return std::string();
        const unsigned expected = crc16(packet + 1, length - 3);
        const unsigned found = packet[length - 2] | unsigned(packet[length - 1]) << 8;
        return expected == found ? std::string() : crc16Error(expected, found);
    }
    default: return std::string();
    }
}

std::string storedPacketError(const PacketStore& store, int64_t index)
{
    if (index < 0 || index >= int64_t(store.size()))
        return std::string();
    const PacketStore::Packet packet = store.at(uint32_t(index));
    return packetError(packet.bytes, packet.length);
}

}  // namespace usbcrc
