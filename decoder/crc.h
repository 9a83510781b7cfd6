// The CRC checks of USB packets: CRC5 of tokens, CRC16 of data packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class PacketStore;

namespace usbcrc {

// CRC5 of the low `bits` bits of data, taken least significant bit first, byte after byte, as
// they go on the wire; the value as the packet's CRC5 field holds it (raw byte >> 3).
uint8_t crc5(const uint8_t* data, int bits);

// CRC16 of a data packet's payload; the value as the packet's last two bytes hold it, low
// byte first.
uint16_t crc16(const uint8_t* payload, size_t length);
// The same from the tables alone, as a processor without carry-less multiplication has it.
uint16_t crc16Portable(const uint8_t* payload, size_t length);

// The CRC check of one raw packet (PID first), as packetError makes it: 0 when there is nothing
// to check, 1 when the CRC is sound, 2 when it is bad.
enum Check : uint8_t { NothingToCheck = 0, Sound = 1, Bad = 2 };
Check packetCheck(const uint8_t* packet, size_t length);

// What is wrong with the CRC of one raw packet (PID first): "bad CRC5 (expected 0xHH, found
// 0xHH)" or "bad CRC16 (expected 0xHHHH, found 0xHHHH)". Empty when the CRC is sound and for a
// packet that has none to check: a handshake, PRE, an unknown PID, or a packet too short to
// hold its CRC. A token longer than its format is checked on its first bytes.
std::string packetError(const uint8_t* packet, size_t length);

// packetError of the packet at a 0-based position in store; empty when there is no packet at
// that position (a negative one included).
std::string storedPacketError(const PacketStore& store, int64_t index);

}  // namespace usbcrc
