// The facts of one decoded packet.
#include "packetfacts.h"

#include "crc.h"
#include "usbrecords.h"

// Builds one packet's facts from its bytes and carries token context between calls through
// lastToken. Calls must therefore follow decoding order and share one lastToken, or data and
// handshake packets get the wrong address and endpoint.
PacketFacts PacketFacts::of(const uint8_t* bytes, uint32_t length, uint64_t timestamp, uint32_t position, uint8_t kind,
                            PacketFacts& lastToken)
{
    PacketFacts f;
    f.timestamp = timestamp;
    f.position = position;
    f.length = length;
    f.pid = length > 0 ? bytes[0] : 0;
    f.kind = kind;
    f.crc = usbcrc::packetCheck(bytes, length);
    if (kind == Token) {
        // Any other token keeps tokenPid 0 and leaves lastToken as it was.
        if (isAddressedToken(f.pid)) {
            uint8_t raw[4];
            TokenField::copy(bytes, int(length), raw);
            f.tokenPid = f.pid;
            f.address = TokenField::addr(raw);
            f.endpoint = TokenField::point(raw);
            lastToken = f;
        }
    } else {
        f.tokenPid = lastToken.tokenPid;
        f.address = lastToken.address;
        f.endpoint = lastToken.endpoint;
    }
    return f;
}
