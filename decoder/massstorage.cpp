// Command block and command status wrappers of the bulk-only transport, and SCSI commands.
#include "massstorage.h"

#include <cstring>

namespace massstorage {

namespace {

struct OpName {
    uint8_t code;
    const char* name;
};
constexpr OpName kOperations[] = {
    {0x00, "TEST UNIT READY"},
    {0x03, "REQUEST SENSE"},
    {0x12, "INQUIRY"},
    {0x1A, "MODE SENSE(6)"},
    {0x1B, "START STOP UNIT"},
    {0x1E, "PREVENT ALLOW MEDIUM REMOVAL"},
    {0x23, "READ FORMAT CAPACITIES"},
    {0x25, "READ CAPACITY(10)"},
    {0x28, "READ(10)"},
    {0x2A, "WRITE(10)"},
    {0x35, "SYNCHRONIZE CACHE(10)"},
};

constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;

unsigned be32(const uint8_t* p)
{
    return unsigned(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
unsigned be16(const uint8_t* p)
{
    return unsigned(p[0]) << 8 | p[1];
}

}  // namespace

const char* scsiOperationName(uint8_t op)
{
    for (const OpName& o : kOperations)
        if (o.code == op)
            return o.name;
    return "";
}

namespace {

// The two wrappers: a packet of its length that starts with its signature, whose block opens
// with the signature, the tag and a length.
struct Wrapper {
    size_t length;
    const char* signature;
    const char* name;
    const char* signatureField;
    const char* tagField;
    const char* lengthField;
};
constexpr Wrapper kCbw{kCbwLength,      "USBC",    "Command Block Wrapper",
                       "dCBWSignature", "dCBWTag", "dCBWDataTransferLength"};
constexpr Wrapper kCsw{kCswLength, "USBS", "Command Status Wrapper", "dCSWSignature", "dCSWTag", "dCSWDataResidue"};

// Whether p is the wrapper; if it is, its block is named and its first three lines written.
bool openWrapper(const Wrapper& k, const uint8_t* p, size_t n, DetailBlock& out)
{
    if (n != k.length || std::memcmp(p, k.signature, 4) != 0)
        return false;
    const ByteReader r{p, n};
    out.name = k.name;
    DetailWriter w(out);
    w.hex8(k.signatureField, r.u32(0), k.signature);
    w.hex8(k.tagField, r.u32(4));
    w.dec(k.lengthField, r.u32(8));
    return true;
}

}  // namespace

bool decodeCbw(const uint8_t* p, size_t n, DetailBlock& out)
{
    if (!openWrapper(kCbw, p, n, out))
        return false;
    const ByteReader r{p, n};
    DetailWriter w(out);
    const unsigned flags = r.u8(12);
    w.hex2("bmCBWFlags", flags);
    w.hex2("     Direction", flags >> 7, (flags & 0x80) ? "Data-In" : "Data-Out");
    w.hex2("bCBWLUN", r.u8(13) & 0x0F);
    const unsigned cbLength = r.u8(14) & 0x1F;
    w.dec("bCBWCBLength", cbLength);
    // The command block is the 16 bytes from offset 15; its first bCBWCBLength are the command.
    const uint8_t* cb = p + 15;
    const size_t shown = cbLength >= 1 && cbLength <= 16 ? cbLength : 16;
    w.text("CBWCB", hexBytes(cb, shown));
    const uint8_t op = cb[0];
    w.hex2("     Operation Code", op, scsiOperationName(op));
    if (op == kRead10 || op == kWrite10) {
        w.dec("     Logical Block Address", be32(cb + 2));
        w.dec("     Transfer Length", be16(cb + 7));
    }
    return true;
}

bool decodeCsw(const uint8_t* p, size_t n, DetailBlock& out)
{
    if (!openWrapper(kCsw, p, n, out))
        return false;
    const ByteReader r{p, n};
    DetailWriter w(out);
    static const char* const kStatus[] = {"Passed", "Failed", "Phase Error"};
    const unsigned status = r.u8(12);
    w.hex2("bCSWStatus", status, status < 3 ? kStatus[status] : "");
    return true;
}

}  // namespace massstorage
