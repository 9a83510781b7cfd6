// Line formats of detail blocks built by the class decoders.
#include "detailblock.h"

#include <cstdio>

void DetailWriter::dec(const char* field, long long value, const std::string& description)
{
    b.lines.push_back({field, std::to_string(value), description});
}

void DetailWriter::hex2(const char* field, unsigned value, const std::string& description)
{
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

void DetailWriter::text(const std::string& field, const std::string& value,
                        const std::string& description)
{
    b.lines.push_back({field, value, description});
}

std::string hexBytes(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(3 * n);
    for (size_t i = 0; i < n; ++i) {
        if (i)
            s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0x0F];
    }
    return s;
}
