// What the worker learns of each decoded packet, and the observers it tells: the timeline, the
// statistics, anything that summarises packets as they are decoded without reading them again.
#pragma once

#include <cstddef>
#include <cstdint>

class PacketStore;

// One decoded packet, in the order the decoder decoded them (the order of the wire: packets
// held back for their handshake are released oldest first).
struct PacketFacts {
    enum Kind : uint8_t { Token = 1, Data = 2, Handshake = 3 };
    enum Crc : uint8_t { NoCrc = 0, CrcGood = 1, CrcBad = 2 };
    static constexpr uint8_t kNone = 0xFF;

    uint64_t timestamp = 0;  // nanoseconds, as stored
    uint32_t position = 0;   // 0-based place in the store it came from; 0xFFFFFFFF none
    uint32_t length = 0;     // bytes of the packet, PID and CRC included
    uint8_t pid = 0;         // the PID byte
    uint8_t kind = 0;        // Kind
    // The token this packet belongs to: itself for a token, the last SETUP, IN, OUT or PING
    // before it for a data packet or a handshake; 0 and kNone when there is none (a SOF, a
    // SPLIT, a data packet before any token).
    uint8_t tokenPid = 0;
    uint8_t address = kNone;
    uint8_t endpoint = kNone;
    uint8_t crc = NoCrc;  // Crc: tokens' CRC5, data packets' CRC16

    // The facts of a packet of the given kind; lastToken is the last SETUP, IN, OUT or PING
    // before it, and becomes this packet when it is one.
    static PacketFacts of(const uint8_t* bytes, uint32_t length, uint64_t timestamp, uint32_t position, uint8_t kind,
                          PacketFacts& lastToken);
};

// Told of every decoded packet on the worker thread. Registered with the worker
// (interface::addPacketObserver); it must outlive the worker's use of it.
class PacketObserver
{
public:
    virtual ~PacketObserver() = default;
    // Worker thread: the packets of one decoding pass (mostly one), in decoding order. store is
    // where their positions point (null for packets in no store); it lives at least until the
    // worker next goes idle.
    virtual void packetsDecoded(const PacketFacts* facts, size_t count, const PacketStore* store) = 0;
    // Worker thread: the worker ran out of packets for now; whatever the observer keeps back
    // for publishing should go out.
    virtual void workerIdle() {}
    // The worker's decoder was replaced (a filter change, Open's rebuild): what follows is
    // decoded afresh. Called on the thread that replaces it while the worker thread is stopped
    // (and once when the worker is created).
    virtual void decoderReplaced() {}
};
