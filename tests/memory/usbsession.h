// Builds USB 2.0 packet sequences with sound CRCs for the tests that make their own captures:
// tokens, data packets, handshakes and whole control transfers, written out as pcap.
#pragma once

#include "capturefile.h"
#include "crc.h"
#include "packets.h"
#include "usbrecords.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace usbsession {

constexpr uint8_t kSetup = 0x2D, kIn = 0x69, kOut = 0xE1, kSof = 0xA5;
constexpr uint8_t kData0 = 0xC3, kData1 = 0x4B, kAck = 0xD2;

using testsupport::Bytes;
using testsupport::data;
using testsupport::sof;
using testsupport::token;

inline Bytes le16(unsigned v)
{
    return {uint8_t(v), uint8_t(v >> 8)};
}

inline Bytes setupPacket(uint8_t type, uint8_t request, unsigned value, unsigned index, unsigned length)
{
    Bytes b{type, request};
    for (unsigned v : {value, index, length})
        for (uint8_t x : le16(v))
            b.push_back(x);
    return b;
}

// A capture being built: packets 1 us apart.
class Session
{
public:
    void put(const Bytes& packet)
    {
        UsbPacket p;
        p.timestamp = time += 1000;
        p.length = int32_t(packet.size());
        p.bytes = packet;
        packets.push_back(std::move(p));
    }

    // SETUP, the data stage in maxPacket pieces (IN with answer, else OUT with outData), then
    // the status stage the other way; every packet acknowledged.
    void control(unsigned address, const Bytes& setup, const Bytes& answer = {}, const Bytes& outData = {},
                 size_t maxPacket = 64)
    {
        put(token(kSetup, address, 0));
        put(data(kData0, setup));
        put({kAck});
        const Bytes& stage = answer.empty() ? outData : answer;
        const uint8_t stageToken = answer.empty() ? kOut : kIn;
        uint8_t toggle = kData1;
        for (size_t at = 0; at < stage.size(); at += maxPacket) {
            put(token(stageToken, address, 0));
            put(data(toggle,
                     Bytes(stage.begin() + long(at), stage.begin() + long(std::min(stage.size(), at + maxPacket)))));
            put({kAck});
            toggle = toggle == kData1 ? kData0 : kData1;
        }
        put(token(answer.empty() ? kIn : kOut, address, 0));
        put(data(kData1, {}));
        put({kAck});
    }

    void getDescriptor(unsigned address, unsigned type, unsigned index, const Bytes& answer)
    {
        control(address, setupPacket(0x80, 6, type << 8 | index, 0, unsigned(answer.size())), answer);
    }

    void setConfiguration(unsigned address, unsigned value) { control(address, setupPacket(0x00, 9, value, 0, 0)); }

    bool writePcap(const QString& path) const { return capturefile::writePcap(path, packets).ok(); }

    std::vector<UsbPacket> packets;

private:
    uint64_t time = 0;
};

// A full-speed device descriptor of a vendor-specific device.
inline Bytes deviceDescriptor()
{
    return {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x09, 0x12, 0x01, 0x00, 0x00, 0x01, 1, 2, 3, 1};
}

// A configuration descriptor set: the 9-byte header with wTotalLength, then the rest.
inline Bytes configuration(unsigned value, unsigned interfaces, const Bytes& rest)
{
    Bytes b{9, 2};
    for (uint8_t x : le16(unsigned(9 + rest.size())))
        b.push_back(x);
    for (uint8_t x : {uint8_t(interfaces), uint8_t(value), uint8_t(0), uint8_t(0x80), uint8_t(50)})
        b.push_back(x);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

inline Bytes interfaceDescriptor(unsigned number, unsigned alternate, unsigned endpoints)
{
    return {9, 4, uint8_t(number), uint8_t(alternate), uint8_t(endpoints), 0xFF, 0, 0, 0};
}

inline Bytes endpointDescriptor(uint8_t address, uint8_t attributes, unsigned maxPacket)
{
    return {7, 5, address, attributes, uint8_t(maxPacket), uint8_t(maxPacket >> 8), 0};
}

}  // namespace usbsession
