// The mass storage class: its requests and the command and status wrappers of its bulk-only
// transport on the bulk endpoints.
#include "classdecoder.h"
#include "massstorage.h"

namespace classes {

namespace {

constexpr int kBulkOnlyProtocol = 0x50;

class MassStorage : public ClassDecoder
{
public:
    std::vector<ClassKey> keys() const override { return {{0x08}}; }

    const char* requestName(const ClassCode&, uint8_t, uint8_t bRequest) const override
    {
        return bRequest == 0xFE ? "Get Max LUN" : bRequest == 0xFF ? "Bulk-Only Mass Storage Reset" : nullptr;
    }

    // The host sends the command wrappers, the device answers with the status wrappers.
    void payload(ClassContext& c, unsigned transferType, bool in, const uint8_t* data, size_t n,
                 DetailOutput& out) const override
    {
        if (transferType != 2 || c.code.protocol != kBulkOnlyProtocol)
            return;
        if (n != massstorage::kCbwLength && n != massstorage::kCswLength)
            return;
        DetailBlock block;
        if (in ? massstorage::decodeCsw(data, n, block) : massstorage::decodeCbw(data, n, block))
            out.push(block);
    }
};

}  // namespace

const ClassDecoder& massStorage()
{
    static const MassStorage decoder;
    return decoder;
}

}  // namespace classes
