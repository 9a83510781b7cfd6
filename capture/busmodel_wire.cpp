// Wire encoding of USB 2.0 packets: CRC5, CRC16, tokens, SOF, data packets, SPLIT; profile names.
#include "busmodel.h"

namespace busmodel {

namespace {
struct ProfileEntry {
    Profile profile;
    const char* name;
};
constexpr ProfileEntry kProfiles[] = {
    {Profile::Mixed, "mixed"},
    {Profile::BulkHeavy, "bulk"},
    {Profile::EnumInterrupt, "interrupt"},
    {Profile::NakStorm, "nak-storm"},
};
}  // namespace

const char* profileName(Profile profile)
{
    for (const ProfileEntry& e : kProfiles)
        if (e.profile == profile)
            return e.name;
    return "mixed";
}

bool profileFromName(const std::string& name, Profile* profile)
{
    for (const ProfileEntry& e : kProfiles) {
        if (name == e.name) {
            *profile = e.profile;
            return true;
        }
    }
    return false;
}

const char* speedName(Speed speed)
{
    switch (speed) {
    case Speed::Low: return "low";
    case Speed::Full: return "full";
    case Speed::High: return "high";
    }
    return "high";
}

bool speedFromName(const std::string& name, Speed* speed)
{
    for (Speed s : {Speed::Low, Speed::Full, Speed::High}) {
        if (name == speedName(s)) {
            *speed = s;
            return true;
        }
    }
    return false;
}

// Polynomial x^5 + x^2 + 1, register preset to ones, result inverted; fields go out least
// significant bit first, and so does the CRC in the top five bits of the last byte.
uint8_t crc5(uint32_t value, int nbits)
{
    uint8_t crc = 0x1F;
    for (int i = 0; i < nbits; ++i) {
        const uint8_t bit = (value >> i) & 1;
        if ((crc ^ bit) & 1)
            crc = (crc >> 1) ^ 0x14;
        else
            crc >>= 1;
    }
    return ~crc & 0x1F;
}

// Polynomial x^16 + x^15 + x^2 + 1, preset to ones, inverted.
namespace {

// The CRC16 of one byte fed into a remainder of zero, for every byte: the reflected
// polynomial 0xA001, a byte at a time.
struct Crc16Table {
    uint16_t entry[256];
    Crc16Table()
    {
        for (int i = 0; i < 256; ++i) {
            uint16_t crc = uint16_t(i);
            for (int b = 0; b < 8; ++b)
                crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
            entry[i] = crc;
        }
    }
};

}  // namespace

uint16_t crc16(const uint8_t* data, size_t len)
{
    static const Crc16Table kCrc16;
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; ++i)
        crc = uint16_t((crc >> 8) ^ kCrc16.entry[(crc ^ data[i]) & 0xFF]);
    return ~crc;
}

namespace {
std::vector<uint8_t> elevenBitToken(uint8_t pid, uint16_t field)
{
    field &= 0x7FF;
    const uint8_t crc = crc5(field, 11);
    return {pid, uint8_t(field & 0xFF), uint8_t((field >> 8) | (crc << 3))};
}
}  // namespace

std::vector<uint8_t> tokenPacket(uint8_t pid, uint8_t address, uint8_t endpoint)
{
    return elevenBitToken(pid, uint16_t((address & 0x7F) | ((endpoint & 0x0F) << 7)));
}

std::vector<uint8_t> sofPacket(uint16_t frame)
{
    return elevenBitToken(0xA5, frame);
}

std::vector<uint8_t> dataPacket(uint8_t pid, const uint8_t* payload, size_t len)
{
    std::vector<uint8_t> p;
    p.reserve(len + 3);
    p.push_back(pid);
    p.insert(p.end(), payload, payload + len);
    const uint16_t crc = crc16(payload, len);
    p.push_back(uint8_t(crc & 0xFF));
    p.push_back(uint8_t(crc >> 8));
    return p;
}

// Hub address (7 bits), SC, port (7), S, E/U, ET (2), CRC5 over the 19 bits before it.
std::vector<uint8_t> splitPacket(bool complete, uint8_t hub, uint8_t port, bool s, bool eu, uint8_t et)
{
    const uint32_t field = uint32_t(hub & 0x7F) | (uint32_t(complete) << 7) | (uint32_t(port & 0x7F) << 8) |
                           (uint32_t(s) << 15) | (uint32_t(eu) << 16) | (uint32_t(et & 3) << 17);
    const uint8_t crc = crc5(field, 19);
    return {0x78, uint8_t(field & 0xFF), uint8_t((field >> 8) & 0xFF), uint8_t(((field >> 16) & 0x07) | (crc << 3))};
}

}  // namespace busmodel
