// The HID class: its requests, its HID descriptor, its report descriptor and the reports on
// its interrupt endpoints, read through that report descriptor.
#include "classdecoder.h"
#include "hidfields.h"
#include "hidreport.h"

namespace classes {

namespace {

constexpr uint8_t kHidDescriptor = 0x21;
constexpr uint8_t kReportDescriptor = 0x22;

// The report descriptors decoded so far, by device address and interface.
struct HidState : ClassState {
    hidfields::Reports reports;
};

void hidDescriptor(const ByteReader& r, DetailBlock& out)
{
    DetailWriter w = DetailWriter::descriptor(out, r, "HID Descriptor");
    if (r.has(2, 2))
        w.hex4("bcdHID", r.u16(2));
    if (r.has(4, 1))
        w.hex2("bCountryCode", r.u8(4), r.u8(4) == 0 ? "Not Supported" : "");
    if (!r.has(5, 1))
        return;
    w.dec("bNumDescriptors", r.u8(5));
    for (size_t i = 0, off = 6; i < r.u8(5) && r.has(off, 3); ++i, off += 3) {
        const unsigned type = r.u8(off);
        w.hex2("bDescriptorType", type, type == kReportDescriptor ? "HID Report" : type == 0x23 ? "HID Physical" : "");
        w.dec("wDescriptorLength", r.u16(off + 1));
    }
}

// A standard GET_DESCRIPTOR of a report descriptor: one block of items, not a chain.
bool isReportRequest(const SetupDataPackage& s)
{
    return ((s.bmRequestType >> 5) & 3) == 0 && s.bRequest == Request::GET_DESCRIPTOR &&
           (s.wValue >> 8) == kReportDescriptor;
}

class Hid : public ClassDecoder
{
public:
    std::vector<ClassKey> keys() const override { return {{0x03}}; }

    const char* requestName(const ClassCode&, uint8_t, uint8_t bRequest) const override
    {
        switch (bRequest) {
        case 0x01: return "Get Report";
        case 0x02: return "Get Idle";
        case 0x03: return "Get Protocol";
        case 0x09: return "Set Report";
        case 0x0A: return "Set Idle";
        case 0x0B: return "Set Protocol";
        default: return nullptr;
        }
    }

    // A report descriptor is asked for by a standard request: whoever's interface it names.
    Stage dataStage(const ClassContext&, const SetupDataPackage& s) const override
    {
        return isReportRequest(s) ? Stage::Whole : Stage::None;
    }

    void decodeDataStage(ClassContext& c, const SetupDataPackage& s, const uint8_t* data, size_t n,
                         DetailOutput& out) const override
    {
        out.push(hidreport::block(data, n));
        if (auto* state = static_cast<HidState*>(c.state))
            state->reports.describe(c.address, uint8_t(s.wIndex & 0xFF), data, n);
    }

    std::vector<uint8_t> chainTypes() const override { return {kHidDescriptor}; }

    // Other classes give type 0x21 their own meaning; outside any known interface it is HID's.
    bool descriptor(ClassContext& c, const uint8_t* p, size_t n, DetailBlock& out, size_t& full) const override
    {
        if (p[1] != kHidDescriptor || (!c.own && c.code.known()))
            return false;
        hidDescriptor(ByteReader{p, n}, out);
        full = 9;  // with one class descriptor
        return true;
    }

    void payload(ClassContext& c, unsigned transferType, bool in, const uint8_t* data, size_t n,
                 DetailOutput& out) const override
    {
        auto* state = static_cast<HidState*>(c.state);
        if (transferType != 3 || !state || c.interface < 0)
            return;
        const hidfields::Layout* l = state->reports.find(c.address, uint8_t(c.interface));
        if (l)
            out.push(hidfields::report(*l, in ? hidfields::ReportType::Input : hidfields::ReportType::Output, data, n));
    }

    std::unique_ptr<ClassState> newState() const override { return std::make_unique<HidState>(); }
};

}  // namespace

const ClassDecoder& hid()
{
    static const Hid decoder;
    return decoder;
}

}  // namespace classes
