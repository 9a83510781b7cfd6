// USB 2.0 packets with sound CRCs, for the tests that build their own traffic.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// A token (SETUP, IN, OUT, PING) to address.endpoint, with its CRC5.
Bytes token(uint8_t pid, unsigned address, unsigned endpoint);
// A start-of-frame packet of an 11-bit frame number, with its CRC5.
Bytes sof(unsigned frame);
// A data packet: the PID, the payload and its CRC16, low byte first.
Bytes data(uint8_t pid, const Bytes& payload);
// n bytes counting up from 0 (wrapping at 256): a payload whose bytes differ.
Bytes counting(int n);
// The same bytes in a QByteArray.
QByteArray toByteArray(const Bytes& bytes);

}  // namespace testsupport
