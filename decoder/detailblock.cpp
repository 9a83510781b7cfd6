// Line formats of detail blocks built by the class decoders.
#include "detailblock.h"

#include <cstdio>

// Turns descriptor fields into display lines of field, value text and description, appended in
// call order to the block the writer refers to. The numeric methods differ just in how they format
// the value, and the header and bit helpers are built on them.
void DetailWriter::dec(const char* field, long long value, const std::string& description)
{
    b.lines.push_back({field, std::to_string(value), description});
}

void DetailWriter::hex2(const char* field, unsigned value, const std::string& description)
{
    // The width is a minimum: 0x5 prints as 0x05, while 0x123 keeps all three digits.
    char v[16];
    snprintf(v, sizeof v, "0x%02x", value);
    b.lines.push_back({field, v, description});
}

void DetailWriter::hex4(const char* field, unsigned value, const std::string& description)
{
    char v[16];
    snprintf(v, sizeof v, "0x%04x", value);
    b.lines.push_back({field, v, description});
}

void DetailWriter::hex8(const char* field, uint32_t value, const std::string& description)
{
    char v[16];
    snprintf(v, sizeof v, "0x%08x", unsigned(value));
    b.lines.push_back({field, v, description});
}

void DetailWriter::text(const std::string& field, const std::string& value, const std::string& description)
{
    b.lines.push_back({field, value, description});
}

// Sets the block's name and writes the two header lines first; the returned writer still refers to
// block, which must outlive it.
DetailWriter DetailWriter::descriptor(DetailBlock& block, const ByteReader& r, const char* name,
                                      const char* lengthField)
{
    block.name = name;
    DetailWriter w(block);
    w.lengthAndType(r, name, lengthField);
    return w;
}

void DetailWriter::lengthAndType(const ByteReader& r, const char* typeText, const char* lengthField)
{
    dec(lengthField, r.u8(0));
    hex2("bDescriptorType", r.u8(1), typeText);
}

// Names go from bit 0 upwards, one line each: value 5 with three names gives 1, 0, 1. Bits beyond
// the last name are not shown.
void DetailWriter::bits(unsigned value, std::initializer_list<const char*> names, const char* set, const char* clear)
{
    unsigned bit = 0;
    for (const char* name : names) {
        const unsigned on = (value >> bit) & 1;
        hex2(name, on, on ? set : clear);
        ++bit;
    }
}

std::string hexBytes(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    // Two digits and a separator per byte, one character more than needed: 0A FF takes five of
    // six.
    s.reserve(3 * n);
    for (size_t i = 0; i < n; ++i) {
        if (i)
            s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0x0F];
    }
    return s;
}
