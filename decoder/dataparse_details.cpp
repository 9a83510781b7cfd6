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
    // Whole texts: a long value (a hub's port masks, a HID long item) is shown in full.
    imageParseHeaderPush();
    for (const DetailLine& l : block.lines)
        parseList.push_back(ParseParam{l.field, l.value, l.description});
    const std::string title = block.name + "#000000#caebd8";
    imageParseInfoPush(title.c_str());
    imageParsePush();
}
