// A detail block built without a decoder: a structure's name and its field lines.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

struct DetailLine {
    std::string field;
    std::string value;
    std::string description;
};

struct DetailBlock {
    std::string name;  // the title without its colours
    std::vector<DetailLine> lines;
};

// Little-endian reads that say whether the bytes were there.
struct ByteReader {
    const uint8_t* p;
    size_t size;

    bool has(size_t offset, size_t n) const { return offset + n <= size; }
    unsigned u8(size_t offset) const { return p[offset]; }
    unsigned u16(size_t offset) const { return p[offset] | unsigned(p[offset + 1]) << 8; }
    uint32_t u32(size_t offset) const { return u16(offset) | uint32_t(u16(offset + 2)) << 16; }
};

// Appends the lines of a block in the formats of the standard blocks ("%d", "0x%02x", "0x%04x").
class DetailWriter
{
public:
    explicit DetailWriter(DetailBlock& block) : b(block) {}
    // Starts a descriptor's block: names it and writes its length (as lengthField) and
    // bDescriptorType lines, the type described by the same name.
    static DetailWriter descriptor(DetailBlock& block, const ByteReader& r, const char* name,
                                   const char* lengthField = "bLength");

    // A descriptor's first two lines: its length (as lengthField) and its type described as typeText.
    void lengthAndType(const ByteReader& r, const char* typeText, const char* lengthField = "bLength");
    // A line for each bit of value from bit 0 up, named by names: the bit, and set or clear as
    // its description.
    void bits(unsigned value, std::initializer_list<const char*> names, const char* set, const char* clear);

    void dec(const char* field, long long value, const std::string& description = std::string());
    void hex2(const char* field, unsigned value, const std::string& description = std::string());
    void hex4(const char* field, unsigned value, const std::string& description = std::string());
    void hex8(const char* field, uint32_t value, const std::string& description = std::string());
    void text(const std::string& field, const std::string& value, const std::string& description = std::string());
    // The line of a field shown by its bit groups below it (empty value and description).
    void group(const char* field) { text(field, std::string()); }

private:
    DetailBlock& b;
};

// A capability bit's description.
inline const char* supportedText(bool b)
{
    return b ? "Supported" : "Not Supported";
}

// "01 02 0A": bytes as upper-case hex pairs separated by blanks.
std::string hexBytes(const uint8_t* p, size_t n);
