// UTF-16 to UTF-8 conversion of string descriptor texts, with its console report.
#include "unicodetoutf8converter.h"

#include <cstdio>
#include <algorithm>
#include <climits>
#include <ostream>
#include <poll.h>
#include <sstream>
#include <unistd.h>

namespace {

// Turns UTF-16 code units into UTF-8 text and prints a report of the bytes each unit gives. The
// conversion joins surrogate pairs before encoding, while the report encodes every unit alone, so
// a pair counts 4 bytes in one and 6 in the other. The console path builds the whole report in
// memory, then writes it in pieces for as long as the output has room. No state is kept between
// calls.
bool isHighSurrogate(uint32_t u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(uint32_t u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
}
bool isSurrogate(uint32_t u)
{
    return u >= 0xD800 && u <= 0xDFFF;
}

constexpr uint32_t kReplacementCharacter = 0xFFFD;

const char kRule[] = "==============================================";
static_assert(sizeof(kRule) == 47, "the report's rule is 46 characters");

}  // namespace

// Picks the shortest form by range, then puts six bits in each continuation byte: U+20AC gives E2
// 82 AC. Surrogate values are not refused but take the three-byte branch, so callers that need
// valid UTF-8 must replace them first.
int UnicodeToUtf8Converter::encode(uint32_t cp, unsigned char* out)
{
    if (cp < 0x80) {
        out[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

std::string UnicodeToUtf8Converter::convert(const uint16_t* units, size_t count, size_t maxBytes)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        uint32_t cp = units[i];
        if (isHighSurrogate(cp) && i + 1 < count && isLowSurrogate(units[i + 1])) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The
            // extra increment skips the low half, which would otherwise come out as a replacement
            // character.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (isSurrogate(cp)) {
            cp = kReplacementCharacter;
        }
        unsigned char bytes[4];
        const int n = encode(cp, bytes);
        // Ends the loop rather than trying later, shorter characters, so the result is always a
        // prefix of the text.
        if (text.size() + n > maxBytes)
            break;
        text.append(reinterpret_cast<const char*>(bytes), n);
    }
    return text;
}

void UnicodeToUtf8Converter::report(const uint16_t* units, size_t count, std::ostream& out)
{
    // The character goes out as its UTF-8 bytes on the narrow stream: switching the same
    // standard output between wide and narrow writes loses text.
    out << "Unicode到UTF-8批量转换工具\n" << kRule << '\n';
    out << "数组长度: " << count << '\n' << kRule << '\n';

    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t unit = units[i];
        unsigned char bytes[4];
        const int n = encode(unit, bytes);
        total += n;

        char head[32];
        snprintf(head, sizeof head, "[%2zu] U+%04X", i, unsigned(unit));
        out << head << " | 字符: ";
        // A lone surrogate's bytes are not valid UTF-8, so the character column shows a
        // placeholder; the hex and binary columns still show them.
        if (isSurrogate(unit))
            out << "[特殊字符]";
        else
            out.write(reinterpret_cast<const char*>(bytes), n);

        out << " | UTF-8: ";
        for (int b = 0; b < n; ++b) {
            char hex[4];
            snprintf(hex, sizeof hex, "%02X ", bytes[b]);
            out << hex;
        }
        out << " | 二进制: ";
        for (int b = 0; b < n; ++b) {
            for (int bit = 7; bit >= 0; --bit)
                out << char('0' + ((bytes[b] >> bit) & 1));
            out << ' ';
        }
        out << " | 长度: " << n << "字节\n";
    }
    out << kRule << '\n' << "转换完成! 总计UTF-8字节数: " << total << '\n';
    out.flush();
}

void UnicodeToUtf8Converter::reportToConsole(const uint16_t* units, size_t count)
{
    // The zero timeout makes poll answer at once.
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&out, 1, 0) != 1 || !(out.revents & POLLOUT))
        return;  // nobody reads it now: the report is not worth a wait
    std::ostringstream text;
    report(units, count, text);
    const std::string s = text.str();
    // A pipe with room takes a write of up to PIPE_BUF bytes whole, without blocking; each
    // further piece waits for nothing either: it goes only when the output has room again.
    for (size_t done = 0; done < s.size();) {
        const size_t n = std::min<size_t>(PIPE_BUF, s.size() - done);
        const ssize_t w = ::write(STDOUT_FILENO, s.data() + done, n);
        // An error drops the rest of the report; a short write only moves the position on by what
        // was taken.
        if (w <= 0)
            return;
        done += size_t(w);
        // The size test comes first, so no poll follows the last piece.
        if (done < s.size() && (::poll(&out, 1, 0) != 1 || !(out.revents & POLLOUT)))
            return;
    }
}
