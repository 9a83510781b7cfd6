// Detail blocks of the parse view and the shared hex dump.
#include "dataparse.h"

char* to_hex(const unsigned char* data, int len, char* out)
{
    static const char digits[] = "0123456789ABCDEF";
    // Longer data is cut so that the dump and its terminator fit 4096 characters.
    if (len > kMaxHexDumpBytes)
        len = kMaxHexDumpBytes;
    char* w = out;
    for (int i = 0; i < len; ++i) {
        *w++ = digits[data[i] >> 4];
        *w++ = digits[data[i] & 0x0F];
        if (i + 1 < len)
            *w++ = ' ';
    }
    *w = '\0';
    return out;
}

void dataParse::imageParseParamPush(const char* field, const char* value, const char* description)
{
    parseList.push_back(ParseParam{field, value, description});
}

void dataParse::imageParseInfoPush(const char* title)
{
    parseTitle = title;
}

void dataParse::imageParsePush()
{
    parseQueue.emplace_back(std::move(parseTitle), std::move(parseList));
    parseTitle.clear();
    parseList.clear();
}
