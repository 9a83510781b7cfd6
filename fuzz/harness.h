// Fuzz harnesses: one function per fuzzed unit, shared by the fuzz targets and the replay of
// their findings in the test suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzharness {

// Each harness feeds one input through its unit and checks what must hold for any input.
// It returns an empty string when everything held, else what was broken. A crash, a leak or
// undefined behaviour is left to the sanitizers.

// Decoder input: a 4-byte header, then packets framed as a length byte and the bytes (length
// byte 255: a big-endian 16-bit length follows). Header: filter mask, device address (above
// 127: any), endpoint (above 15: any), mode bits (kDecoderLive, kDecoderReplayAfter).
constexpr uint8_t kDecoderLive = 0x01;         // store the packets as a live capture does
constexpr uint8_t kDecoderReplayAfter = 0x02;  // then replay the store through a fresh decoder
std::string runDecoder(const uint8_t* data, size_t size);

// A whole ".zemta" file.
std::string runZemta(const uint8_t* data, size_t size);

// A whole file for the capture-file reader, pcap and pcapng files among them.
std::string runPcap(const uint8_t* data, size_t size);

// String descriptor: the first two bytes are the byte limit of the conversion (big-endian),
// the rest is the descriptor record as it came off the bus (bLength, bDescriptorType, UTF-16LE).
std::string runString(const uint8_t* data, size_t size);

// Drops every Qt log message while it lives: the decoder logs several lines per packet.
class QuietMessages
{
public:
    QuietMessages();
    ~QuietMessages();
    QuietMessages(const QuietMessages&) = delete;
    QuietMessages& operator=(const QuietMessages&) = delete;

private:
    void* previous;
};

}  // namespace fuzzharness
