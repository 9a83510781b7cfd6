// Display filters by packet kind, device address and endpoint.
#include "dataparse.h"
#include "tracelog.h"

#include <QtGlobal>

namespace {

// Bits of filterMask; a set bit hides.
constexpr uint16_t kHideSof = 0x01;
constexpr uint16_t kHidePing = 0x02;
constexpr uint16_t kHideSplit = 0x04;
constexpr uint16_t kHideAck = 0x10;
constexpr uint16_t kHideNak = 0x20;
constexpr uint16_t kHideStall = 0x40;
constexpr uint16_t kHideErr = 0x80;

}  // namespace

void dataParse::PackageSetMask(unsigned char mask)
{
    filterMask |= mask;
}

void dataParse::PackageClearMask(unsigned char mask)
{
    filterMask &= uint16_t(~mask);
}

void dataParse::PackageSetAddr(unsigned char addr, unsigned char point)
{
    qCDebug(lcTrace, ">>>>>>>>.addr=%02x, point = %02x\n", addr, point);
    filterAddr = addr;
    filterEndpoint = point;
}

// A token to the chosen device and endpoint lets the data and handshakes after it through,
// up to the next token. The wait is the decoder's own (its transaction tracker's).
bool dataParse::FilterAddrPackage(const unsigned char* p, int len, unsigned long)
{
    if (filterAddr == 255 && filterEndpoint == 255)
        return true;
    if (tracker.passUntilToken) {
        if (!isToken(p, len))
            return true;
        tracker.passUntilToken = false;
    }
    const uint8_t pid = len > 0 ? p[0] : 0;
    if (pid != Pid::SETUP && pid != Pid::IN && pid != Pid::OUT && pid != Pid::PING)
        return false;

    uint8_t raw[4];
    TokenField::copy(p, len, raw);
    const uint8_t addr = TokenField::addr(raw);
    const uint8_t point = TokenField::point(raw);
    bool match;
    if (filterAddr == 255)
        match = point == filterEndpoint;
    else if (filterEndpoint == 255)
        match = addr == filterAddr;
    else
        match = addr == filterAddr && point == filterEndpoint;
    if (!match)
        return false;
    tracker.passUntilToken = true;
    return true;
}

// A hidden PING or SPLIT hides the packets after it up to the next token (a wait of the
// decoder's transaction tracker).
bool dataParse::FilterTokenPackage(const unsigned char* p, int len, unsigned long)
{
    if (tracker.hideUntilToken) {
        if (!isToken(p, len))
            return false;
        tracker.hideUntilToken = false;
    }
    const uint8_t pid = len > 0 ? p[0] : 0;
    switch (pid) {
    case Pid::SOF: return !(filterMask & kHideSof);
    case Pid::PING:
        if (filterMask & kHidePing) {
            tracker.hideUntilToken = true;
            return false;
        }
        return true;
    case Pid::SPLIT:
        if (filterMask & kHideSplit) {
            tracker.hideUntilToken = true;
            return false;
        }
        return true;
    default: return true;
    }
}

bool dataParse::FilterHandShakePackage(const unsigned char* p, int len, unsigned long)
{
    const uint8_t pid = len > 0 ? p[0] : 0;
    switch (pid) {
    case Pid::ACK: return !(filterMask & kHideAck);
    case Pid::NAK: return !(filterMask & kHideNak);
    case Pid::STALL: return !(filterMask & kHideStall);
    case Pid::PRE_ERR:
        // Only the 1-byte ERR handshake; a PRE token is not hidden.
        return len != 1 || !(filterMask & kHideErr);
    default: return true;
    }
}

bool dataParse::FilterPackage(const unsigned char* p, int len, unsigned long timestamp)
{
    // Nothing hidden and no hiding wait under way: every packet passes.
    if (filterMask == 0 && filterAddr == 255 && filterEndpoint == 255 && !tracker.hideUntilToken)
        return true;
    if (!FilterAddrPackage(p, len, timestamp))
        return false;
    if (!FilterTokenPackage(p, len, timestamp))
        return false;
    if (FilterHandShakePackage(p, len, timestamp))
        return true;
    // A hidden handshake takes the held-back packets of its transaction with it.
    prePackages.clear();
    heldBytes = 0;
    publishBytes();
    return false;
}
