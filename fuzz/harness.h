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

// A whole file for the capture-file reader, pcap and pcapng files among them; what it reads
// must come back unchanged through the .zemta, pcap and pcapng writers.
std::string runPcap(const uint8_t* data, size_t size);

// String descriptor: the first two bytes are the byte limit of the conversion (big-endian),
// the rest is the descriptor record as it came off the bus (bLength, bDescriptorType, UTF-16LE).
std::string runString(const uint8_t* data, size_t size);

// The decoders of harness_decoders.cpp, each fed its own input format.
// A HID report descriptor, whole.
std::string runHidreport(const uint8_t* data, size_t size);
// A class descriptor: the first byte picks the class of the interface it follows, the rest is
// the descriptor as it came off the bus.
std::string runClassdesc(const uint8_t* data, size_t size);
// One bulk packet's payload for the mass storage wrappers.
std::string runMassstorage(const uint8_t* data, size_t size);
// Operations on a device table, then its tree as text and JSON. Each operation is a byte (the
// operation modulo 12: device, configuration, other-speed configuration, interface, endpoint
// descriptor; string descriptor; SET_ADDRESS; SET_CONFIGURATION; SPLIT; bus speed; transfer
// start; new descriptor chain), a device address and the operation's bytes (a descriptor: its
// byte count, then its bytes; a string: its index, byte count and bytes).
std::string runDevices(const uint8_t* data, size_t size);
// Control transfers with valid CRCs around fuzzed descriptor bytes, through runDecoder. A
// mode byte (kDecoderLive, kDecoderReplayAfter), then transfers: a selector (bits 0..2 the
// descriptor asked for: device, configuration, string, HID report, hub, qualifier, BOS,
// other-speed; bit 3 SET_DESCRIPTOR; bits 4..5 the control endpoint's size 8 << n; bits 6..7
// the index), the device address, wLength (little-endian), the data stage's byte count
// (big-endian) and its bytes. A selector with bit 7 set is one bulk packet instead: bit 6 IN,
// bit 5 DATA1, bits 0..3 the endpoint.
std::string runControl(const uint8_t* data, size_t size);

// The viewer's command line: the arguments, separated by zero bytes.
std::string runCommandline(const uint8_t* data, size_t size);

// Packet search: a length byte and the text searched for (UTF-8), then packets framed as in
// the decoder input (without its header).
std::string runSearch(const uint8_t* data, size_t size);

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
