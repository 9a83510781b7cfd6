// CRC5 and CRC16 of USB packets, from tables built at compile time.
#include "crc.h"

#include "packetstore.h"
#include "usbrecords.h"

#include <array>
#include <cstdio>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define BUSLENS_CRC_CLMUL 1
#include <immintrin.h>
#else
#define BUSLENS_CRC_CLMUL 0
#endif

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

// The CRC16 register after bytes, from reg: eight bytes a step, the register folding into the
// first two and the rest going in as they are, then one byte a step.
unsigned crc16Register(unsigned reg, const uint8_t* payload, size_t length)
{
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        const uint8_t* b = payload + i;
        const unsigned lo = (reg ^ b[0]) & 0xFF, hi = ((reg >> 8) ^ b[1]) & 0xFF;
        reg = kCrc16Slices[7][lo] ^ kCrc16Slices[6][hi] ^ kCrc16Slices[5][b[2]] ^ kCrc16Slices[4][b[3]] ^
              kCrc16Slices[3][b[4]] ^ kCrc16Slices[2][b[5]] ^ kCrc16Slices[1][b[6]] ^ kCrc16Slices[0][b[7]];
    }
    for (; i < length; ++i)
        reg = kCrc16Table[(reg ^ payload[i]) & 0xFF] ^ (reg >> 8);
    return reg;
}

#if BUSLENS_CRC_CLMUL
// Long payloads (a 512-byte bulk packet) fold 16 bytes at a time by carry-less multiplication.
// A 16-byte block, loaded little-endian, holds its bits in wire order: register bit j is the
// coefficient of x^(127 - j), its low half the high-degree part. Moving a block 128 bits on
// multiplies its low half by x^192 and its high half by x^128, both mod the generator
// (x^16 + x^15 + x^2 + 1); the product of two such halves comes out one bit short, so the
// constants are x^191 and x^127 mod the generator, their bits in the same reversed order.
// The last block then goes through the table with the bytes after it, from a zero register:
// the register's starting ones are the first two bytes' complement.
constexpr size_t kFoldMinimum = 32;

constexpr uint64_t powerModGenerator(int n)
{
    uint32_t r = 1;  // x^0, bit i the coefficient of x^i
    for (int i = 0; i < n; ++i) {
        r <<= 1;
        if (r & 0x10000)
            r ^= 0x18005;
    }
    return r;
}

constexpr uint64_t reversed64(uint64_t v)
{
    uint64_t r = 0;
    for (int i = 0; i < 64; ++i)
        if (v >> i & 1)
            r |= uint64_t(1) << (63 - i);
    return r;
}

constexpr uint64_t kFoldLow = reversed64(powerModGenerator(191));
constexpr uint64_t kFoldHigh = reversed64(powerModGenerator(127));

__attribute__((target("pclmul,sse4.1"))) uint16_t crc16Folded(const uint8_t* payload, size_t length)
{
    const __m128i constants = _mm_set_epi64x(int64_t(kFoldHigh), int64_t(kFoldLow));
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(payload));
    x = _mm_xor_si128(x, _mm_cvtsi32_si128(0xFFFF));
    size_t i = 16;
    for (; i + 16 <= length; i += 16) {
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(payload + i));
        x = _mm_xor_si128(
            _mm_xor_si128(_mm_clmulepi64_si128(x, constants, 0x00), _mm_clmulepi64_si128(x, constants, 0x11)), next);
    }
    alignas(16) uint8_t last[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), x);
    const unsigned reg = crc16Register(crc16Register(0, last, sizeof last), payload + i, length - i);
    return uint16_t(~reg & 0xFFFF);
}
#endif

// Bits of a token's fields covered by the CRC5: address and endpoint (or a SOF's frame
// number) are 11, a SPLIT's fields 19.
constexpr int kTokenBits = 11;
constexpr int kSplitBits = 19;

// The CRC5 of every 11-bit token field, as the packet holds it: one lookup a token instead of a
// byte step and three bit steps.
constexpr std::array<uint8_t, 2048> makeTokenCrcs()
{
    std::array<uint8_t, 2048> t{};
    for (unsigned v = 0; v < 2048; ++v) {
        unsigned reg = kCrc5Table[(0x1F ^ v) & 0xFF];
        reg ^= v >> 8;
        for (int b = 0; b < 3; ++b)
            reg = stepBit(reg, kCrc5Poly);
        t[v] = uint8_t(~reg & 0x1F);
    }
    return t;
}
constexpr auto kTokenCrcs = makeTokenCrcs();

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

uint16_t crc16Portable(const uint8_t* payload, size_t length)
{
    return uint16_t(~crc16Register(0xFFFF, payload, length) & 0xFFFF);
}

uint16_t crc16(const uint8_t* payload, size_t length)
{
#if BUSLENS_CRC_CLMUL
    static const bool clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    if (clmul && length >= kFoldMinimum)
        return crc16Folded(payload, length);
#endif
    return crc16Portable(payload, length);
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
        const unsigned expected =
            bits == kTokenBits ? kTokenCrcs[packet[1] | (packet[2] & 7u) << 8] : crc5(packet + 1, bits);
        return expected == unsigned(packet[crcByte] >> 3) ? Sound : Bad;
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
