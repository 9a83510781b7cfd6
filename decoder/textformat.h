// The number formats of the decoder's rows ("%u", "%d", "%02x", "%04x"), written by hand.
#pragma once

#include <cstdint>

namespace textformat {

// printf would cost more than the rest of a packet's decoding. Each writes a terminated text
// and returns its end (the terminator).
inline char* decimalText(uint64_t v, char* w)
{
    char digits[20];
    int n = 0;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        *w++ = digits[--n];
    *w = '\0';
    return w;
}

inline char* signedText(int v, char* w)
{
    if (v < 0) {
        *w++ = '-';
        return decimalText(uint64_t(-int64_t(v)), w);
    }
    return decimalText(uint64_t(v), w);
}

// v as exactly `digits` lower-case hexadecimal digits ("%02x", "%04x").
inline char* hexText(unsigned v, int digits, char* w)
{
    static const char kDigits[] = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i)
        w[i] = kDigits[v & 0x0F], v >>= 4;
    w[digits] = '\0';
    return w + digits;
}

}  // namespace textformat
