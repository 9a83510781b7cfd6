// Device Firmware Upgrade (application specific class 0xFE, subclass 0x01): its requests, the
// status and state answers, and its functional descriptor.
#include "classdecoder.h"

#include <string>

namespace classes {

namespace {

// Decodes the Device Firmware Upgrade class: request names, the meaning of wValue, the functional
// descriptor, and the answers that report status and state. dataStage() asks for the data of
// GETSTATUS and GETSTATE alone, and decodeDataStage() relies on that choice, treating whatever is
// not GETSTATE as a status. State and status numbers become names through tables indexed by the
// number itself. The decoder keeps no state between calls.
constexpr uint8_t kFunctionalDescriptor = 0x21;

// The order gives the request codes, kDetach = 0 to kAbort = 6, so a new entry may only go at the
// end.
enum : uint8_t { kDetach, kDnload, kUpload, kGetStatus, kClrStatus, kGetState, kAbort };

const char* stateName(unsigned s)
{
    // The position is the state number, so 2 is dfuIDLE and 10 is dfuERROR; larger numbers get an
    // empty name.
    static const char* const names[] = {
        "appIDLE",        "appDETACH",        "dfuIDLE",     "dfuDNLOAD-SYNC",         "dfuDNBUSY",
        "dfuDNLOAD-IDLE", "dfuMANIFEST-SYNC", "dfuMANIFEST", "dfuMANIFEST-WAIT-RESET", "dfuUPLOAD-IDLE",
        "dfuERROR",
    };
    return s < sizeof names / sizeof names[0] ? names[s] : "";
}

const char* statusName(unsigned s)
{
    static const char* const names[] = {
        "OK",      "errTARGET", "errFILE",    "errWRITE",      "errERASE",    "errCHECK_ERASED",
        "errPROG", "errVERIFY", "errADDRESS", "errNOTDONE",    "errFIRMWARE", "errVENDOR",
        "errUSBR", "errPOR",    "errUNKNOWN", "errSTALLEDPKT",
    };
    return s < sizeof names / sizeof names[0] ? names[s] : "";
}

void functionalDescriptor(const ByteReader& r, DetailBlock& out)
{
    DetailWriter w = DetailWriter::descriptor(out, r, "DFU Functional Descriptor");
    if (r.has(2, 1)) {
        const unsigned a = r.u8(2);
        w.hex2("bmAttributes", a);
        w.bits(a, {"     bitCanDnload", "     bitCanUpload", "     bitManifestationTolerant", "     bitWillDetach"},
               "Yes", "No");
    }
    if (r.has(3, 2))
        w.dec("wDetachTimeOut", r.u16(3), "ms");
    if (r.has(5, 2))
        w.dec("wTransferSize", r.u16(5), "bytes");
    // Needs all 9 bytes; a descriptor of 7 ends before the version and is shown without it.
    if (r.has(7, 2))
        w.hex4("bcdDFUVersion", r.u16(7));
}

class Dfu : public ClassDecoder
{
public:
    std::vector<ClassKey> keys() const override { return {{0xFE, 0x01}}; }

    const char* functionName(const ClassCode& c) const override
    {
        return c.protocol == 1   ? "Device Firmware Upgrade (run-time)"
               : c.protocol == 2 ? "Device Firmware Upgrade (DFU mode)"
                                 : "Device Firmware Upgrade";
    }

    const char* requestName(const ClassCode&, uint8_t, uint8_t bRequest) const override
    {
        switch (bRequest) {
        case kDetach: return "DFU Detach";
        case kDnload: return "DFU Download";
        case kUpload: return "DFU Upload";
        case kGetStatus: return "DFU Get Status";
        case kClrStatus: return "DFU Clear Status";
        case kGetState: return "DFU Get State";
        case kAbort: return "DFU Abort";
        default: return nullptr;
        }
    }

    void requestFields(const ClassContext&, const SetupDataPackage& s, DetailWriter& w, DetailWriter&) const override
    {
        // wValue is a timeout for a detach and a block number for a transfer; the other requests
        // show no field for it.
        if (s.bRequest == kDetach)
            w.dec("     wTimeout", s.wValue, "ms");
        else if (s.bRequest == kDnload || s.bRequest == kUpload)
            w.dec("     wBlockNum", s.wValue);
    }

    // The answers to GETSTATUS and GETSTATE are this class's structures.
    Stage dataStage(const ClassContext& c, const SetupDataPackage& s) const override
    {
        // Type class and direction to the host: 0xA1 passes, 0x21 does not.
        const bool classIn = ((s.bmRequestType >> 5) & 3) == 1 && (s.bmRequestType & 0x80);
        return c.own && classIn && (s.bRequest == kGetStatus || s.bRequest == kGetState) ? Stage::Whole : Stage::None;
    }

    void decodeDataStage(ClassContext&, const SetupDataPackage& s, const uint8_t* data, size_t n,
                         DetailOutput& out) const override
    {
        const ByteReader r{data, n};
        DetailBlock b;
        DetailWriter w(b);
        if (s.bRequest == kGetState) {
            b.name = "DFU State";
            w.dec("bState", r.u8(0), stateName(r.u8(0)));
        } else {
            b.name = "DFU Status";
            w.hex2("bStatus", r.u8(0), statusName(r.u8(0)));
            // A 24-bit number, low bytes first: E8 03 00 is 1000 ms. has(1, 3) makes sure all
            // three bytes arrived before they are joined.
            if (r.has(1, 3))
                w.dec("bwPollTimeout", r.u16(1) | long(r.u8(3)) << 16, "ms");
            if (r.has(4, 1))
                w.dec("bState", r.u8(4), stateName(r.u8(4)));
            if (r.has(5, 1))
                w.hex2("iString", r.u8(5));
            // A full status is 6 bytes. A shorter one keeps the fields above that arrived, and
            // this line tells why the rest is absent.
            if (n < 6)
                w.text("(" + std::to_string(n) + " of 6 bytes received)", std::string());
        }
        out.push(b);
    }

    std::vector<uint8_t> chainTypes() const override { return {kFunctionalDescriptor}; }

    bool descriptor(ClassContext& c, const uint8_t* p, size_t n, DetailBlock& out, size_t& full) const override
    {
        if (!c.own || p[1] != kFunctionalDescriptor)
            return false;
        functionalDescriptor(ByteReader{p, n}, out);
        // The fields run to offset 8, so the complete form is 9 bytes, however many arrived in n.
        full = 9;
        return true;
    }
};

}  // namespace

const ClassDecoder& dfu()
{
    static const Dfu decoder;
    return decoder;
}

}  // namespace classes
