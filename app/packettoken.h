// The token a stored packet belongs to, looked up in the store for the window's links and menus.
#pragma once

#include "packetstore.h"
#include "usbrecords.h"

// The address and endpoint of the token a packet belongs to: itself when it is one, else the
// nearest token up to 64 packets before it. A SOF ends the search, and a SPLIT too where
// `splitEnds` is set (the packet then belongs to a split transaction, not to the token before).
inline bool tokenOfPacket(const PacketStore &store, int position, bool splitEnds, int *address, int *endpoint)
{
    for (int p = position, looked = 0; p >= 0 && looked < 64; --p, ++looked) {
        if (uint32_t(p) >= store.size())
            return false;
        const PacketStore::Packet packet = store.at(uint32_t(p));
        if (packet.length < 3)
            continue;
        const uint8_t pid = packet.bytes[0];
        if (pid == Pid::SETUP || pid == Pid::IN || pid == Pid::OUT || pid == Pid::PING) {
            uint8_t raw[4];
            TokenField::copy(packet.bytes, int(packet.length), raw);
            *address = TokenField::addr(raw);
            *endpoint = TokenField::point(raw);
            return true;
        }
        if (pid == Pid::SOF || (splitEnds && pid == Pid::SPLIT))
            return false;
    }
    return false;
}
