// The communications classes (CDC control and CDC data): their requests and the functional
// descriptors of a CDC interface.
#include "classdecoder.h"

#include <string>

namespace classes {

namespace {

// Decodes what the CDC control and data classes add to USB: the names of their requests, and the
// functional descriptors that follow a CDC interface. descriptor() accepts only the class-specific
// interface type and hands the bytes to functionalDescriptor(), which selects the fields by the
// subtype in byte 2. The decoder keeps no state, so descriptors and requests can come in any
// order.
constexpr uint8_t kCsInterface = 0x24;

void functionalDescriptor(const ByteReader& r, DetailBlock& out)
{
    DetailWriter w(out);
    // 0xFFFF lies outside the range of a byte, so a descriptor without a subtype matches no entry,
    // not even the Header with code 0.
    const unsigned subtype = r.has(2, 1) ? r.u8(2) : 0xFFFF;
    struct Subtype {
        unsigned code;
        const char* name;
    };
    static const Subtype kSubtypes[] = {
        {0x00, "Header Functional Descriptor"},
        {0x01, "Call Management Functional Descriptor"},
        {0x02, "Abstract Control Management Functional Descriptor"},
        {0x06, "Union Functional Descriptor"},
    };
    const char* name = "";
    for (const Subtype& s : kSubtypes)
        if (s.code == subtype)
            name = s.name;
    out.name = *name ? name : "CDC Functional Descriptor";
    w.lengthAndType(r, "CS_INTERFACE", "bFunctionLength");
    if (!r.has(2, 1))
        return;
    w.hex2("bDescriptorSubtype", subtype, name);
    switch (subtype) {
    case 0x00:
        if (r.has(3, 2))
            w.hex4("bcdCDC", r.u16(3));
        break;
    case 0x01:
        if (r.has(3, 1)) {
            const unsigned c = r.u8(3);
            w.hex2("bmCapabilities", c);
            w.bits(c, {"     Call Management", "     Over Data Class Interface"}, supportedText(true),
                   supportedText(false));
        }
        if (r.has(4, 1))
            w.hex2("bDataInterface", r.u8(4));
        break;
    case 0x02:
        if (r.has(3, 1)) {
            const unsigned c = r.u8(3);
            w.hex2("bmCapabilities", c);
            // The names follow the bits from bit 0: 0x02 means line coding and serial state are
            // supported and the other three are not.
            w.bits(c,
                   {"     Comm Features", "     Line Coding and Serial State", "     Send Break",
                    "     Network Connection"},
                   supportedText(true), supportedText(false));
        }
        break;
    case 0x06:
        if (r.has(3, 1))
            w.hex2("bControlInterface", r.u8(3));
        // The list has no count of its own and runs to the end of the data: a descriptor of 5
        // bytes has one subordinate interface, at offset 4 and numbered 0.
        for (size_t off = 4; r.has(off, 1); ++off)
            w.hex2(("bSubordinateInterface" + std::to_string(off - 4)).c_str(), r.u8(off));
        break;
    default:
        if (r.size > 3)
            w.text("data", hexBytes(r.p + 3, r.size - 3));
        break;
    }
}

class Cdc : public ClassDecoder
{
public:
    std::vector<ClassKey> keys() const override { return {{0x02}, {0x0A}}; }

    const char* requestName(const ClassCode&, uint8_t, uint8_t bRequest) const override
    {
        switch (bRequest) {
        case 0x00: return "Send Encapsulated Command";
        case 0x01: return "Get Encapsulated Response";
        case 0x20: return "Set Line Coding";
        case 0x21: return "Get Line Coding";
        case 0x22: return "Set Control Line State";
        case 0x23: return "Send Break";
        default: return nullptr;
        }
    }

    std::vector<uint8_t> chainTypes() const override { return {kCsInterface}; }

    bool descriptor(ClassContext& c, const uint8_t* p, size_t n, DetailBlock& out, size_t&) const override
    {
        // p needs at least two bytes, as the type is read without a look at n.
        if (!c.own || p[1] != kCsInterface)
            return false;
        functionalDescriptor(ByteReader{p, n}, out);
        return true;
    }
};

}  // namespace

const ClassDecoder& cdc()
{
    static const Cdc decoder;
    return decoder;
}

}  // namespace classes
