// Detail blocks of the parse view and the shared hex dump.
#include "dataparse.h"

#include <cstring>

namespace {

// "00 " .. "FF ": three characters a byte, copied whole.
struct HexTable {
    char text[256][3];
    constexpr HexTable() : text()
    {
        const char digits[] = "0123456789ABCDEF";
        for (int i = 0; i < 256; ++i) {
            text[i][0] = digits[i >> 4];
            text[i][1] = digits[i & 0x0F];
            text[i][2] = ' ';
        }
    }
};
constexpr HexTable kHex;

}  // namespace

char* to_hex(const unsigned char* data, int len, char* out)
{
    // Longer data is cut so that the dump and its terminator fit 4096 characters.
    if (len > kMaxHexDumpBytes)
        len = kMaxHexDumpBytes;
    if (len < 1) {
        *out = '\0';
        return out;
    }
    char* w = out;
    for (int i = 0; i < len; ++i, w += 3)
        std::memcpy(w, kHex.text[data[i]], 3);
    w[-1] = '\0';  // the last byte has no blank after it
    return out;
}

void dataParse::imageParseParamPush(const char* field, const char* value, const char* description)
{
    parseList.push_back(ParseParam{field, value, description});
}

void dataParse::imageParseHeaderPush()
{
    imageParseParamPush("Field#FFFFFF#a9a9a9", "Value#FFFFFF#5f9ea0", "Description#FFFFFF#7868ee");
}

void dataParse::imageParseInfoPush(const char* title)
{
    parseTitle = title;
}

void dataParse::imageParsePush()
{
    parseQueue.emplace_back(std::move(parseTitle), std::move(parseList),
                            transferStartPosition == kNoPosition ? -1 : int(transferStartPosition));
    parseTitle.clear();
    parseList.clear();
}

void dataParse::pushDetailBlock(const DetailBlock& block)
{
    // Every text of a block holds at most 63 bytes, as the fixed buffers of the standard
    // blocks do; a cut never splits a UTF-8 character.
    auto cut = [](const std::string& s, size_t limit = 63) {
        if (s.size() <= limit)
            return s;
        size_t n = limit;
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
            --n;
        return s.substr(0, n);
    };
    imageParseHeaderPush();
    for (const DetailLine& l : block.lines)
        imageParseParamPush(cut(l.field).c_str(), cut(l.value).c_str(), cut(l.description).c_str());
    const std::string title = cut(block.name, 63 - 14) + "#000000#caebd8";
    imageParseInfoPush(title.c_str());
    imageParsePush();
}
