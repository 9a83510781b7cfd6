/*
 * Builds USB token, start-of-frame and data packets as raw bytes with their checksums filled in,
 * plus simple payloads.
 */
#include "packets.h"

#include "crc.h"

#include <algorithm>

namespace testsupport {

Bytes token(uint8_t pid, unsigned address, unsigned endpoint)
{
    const unsigned bits = (address & 0x7F) | (endpoint & 0x0F) << 7;
    // The 11 bits go low byte first; the top three share the last byte with the CRC5 above them.
    const uint8_t field[2] = {uint8_t(bits), uint8_t(bits >> 8)};
    return {pid, field[0], uint8_t(field[1] | usbcrc::crc5(field, 11) << 3)};
}

Bytes sof(unsigned frame)
{
    // Frame 0x123 splits into 0x23 and 2, which token() joins again.
    return token(0xA5, frame & 0x7F, (frame >> 7) & 0x0F);
}

Bytes data(uint8_t pid, const Bytes& payload)
{
    // Sized at once: GCC 12 warns (wrongly) of an inserted range that moves a one-byte vector.
    Bytes b(payload.size() + 3);
    b[0] = pid;
    std::copy(payload.begin(), payload.end(), b.begin() + 1);
    // The CRC covers the payload but not the PID.
    const uint16_t crc = usbcrc::crc16(payload.data(), payload.size());
    b[payload.size() + 1] = uint8_t(crc);
    b[payload.size() + 2] = uint8_t(crc >> 8);
    return b;
}

Bytes counting(int n)
{
    Bytes b;
    // Values wrap to 0 after 255.
    for (int i = 0; i < n; ++i)
        b.push_back(uint8_t(i));
    return b;
}

QByteArray toByteArray(const Bytes& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()));
}

}  // namespace testsupport
