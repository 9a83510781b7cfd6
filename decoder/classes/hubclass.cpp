// The hub class: its requests and its hub descriptor, which its own GET_DESCRIPTOR reads.
#include "classdecoder.h"

#include <cstdio>
#include <string>

namespace classes {

namespace {

constexpr uint8_t kHubDescriptor = 0x29;

std::string format(const char* f, unsigned v)
{
    char s[48];
    snprintf(s, sizeof s, f, v);
    return s;
}

void hubDescriptor(const ByteReader& r, DetailBlock& out)
{
    DetailWriter w = DetailWriter::descriptor(out, r, "Hub Descriptor", "bDescLength");
    if (!r.has(2, 1))
        return;
    const unsigned ports = r.u8(2);
    w.dec("bNbrPorts", ports);
    if (r.has(3, 2)) {
        const unsigned c = r.u16(3);
        static const char* const power[] = {"Ganged", "Individual", "No Power Switching", "No Power Switching"};
        static const char* const current[] = {"Global", "Individual", "No Protection", "No Protection"};
        w.hex4("wHubCharacteristics", c);
        w.hex2("     Power Switching Mode", c & 3, power[c & 3]);
        w.hex2("     Compound Device", (c >> 2) & 1, (c & 4) ? "Compound" : "Not Compound");
        w.hex2("     Over-current Protection Mode", (c >> 3) & 3, current[(c >> 3) & 3]);
        w.hex2("     TT Think Time", (c >> 5) & 3, format("%u FS bit times", 8 * (((c >> 5) & 3) + 1)));
        w.hex2("     Port Indicators", (c >> 7) & 1, supportedText(c & 0x80));
    }
    if (r.has(5, 1))
        w.dec("bPwrOn2PwrGood", r.u8(5), format("%u ms", 2 * r.u8(5)));
    if (r.has(6, 1))
        w.dec("bHubContrCurrent", r.u8(6), format("%u mA", r.u8(6)));
    // A bit per port and one for the hub, rounded up to whole bytes; the mask fills the rest.
    const size_t removable = (ports + 1 + 7) / 8;
    if (r.has(7, 1)) {
        const size_t n = r.has(7, removable) ? removable : r.size - 7;
        w.text("DeviceRemovable", hexBytes(r.p + 7, n));
    }
    if (r.size > 7 + removable)
        w.text("PortPwrCtrlMask", hexBytes(r.p + 7 + removable, r.size - 7 - removable));
}

class Hub : public ClassDecoder
{
public:
    std::vector<ClassKey> keys() const override { return {{0x09}}; }

    const char* requestName(const ClassCode&, uint8_t, uint8_t bRequest) const override
    {
        switch (bRequest) {
        case 0x00: return "Get Status";
        case 0x01: return "Clear Feature";
        case 0x03: return "Set Feature";
        case 0x06: return "Get Descriptor";
        case 0x07: return "Set Descriptor";
        case 0x08: return "Clear TT Buffer";
        case 0x09: return "Reset TT";
        case 0x0A: return "Get TT State";
        case 0x0B: return "Stop TT";
        default: return nullptr;
        }
    }

    bool requestsDescriptor(const ClassCode&, uint8_t, uint8_t bRequest) const override
    {
        return bRequest == Request::GET_DESCRIPTOR;
    }

    // The hub class's GET_DESCRIPTOR of its hub descriptor, also to a device not yet known as
    // a hub (its device descriptor may not have been seen).
    Stage dataStage(const ClassContext&, const SetupDataPackage& s) const override
    {
        return ((s.bmRequestType >> 5) & 3) == 1 && s.bRequest == Request::GET_DESCRIPTOR &&
                       (s.wValue >> 8) == kHubDescriptor
                   ? Stage::Walk
                   : Stage::None;
    }

    std::vector<uint8_t> chainTypes() const override { return {kHubDescriptor}; }

    // No other class uses type 0x29.
    bool descriptor(ClassContext&, const uint8_t* p, size_t n, DetailBlock& out, size_t&) const override
    {
        if (p[1] != kHubDescriptor)
            return false;
        hubDescriptor(ByteReader{p, n}, out);
        return true;
    }
};

}  // namespace

const ClassDecoder& hub()
{
    static const Hub decoder;
    return decoder;
}

}  // namespace classes
