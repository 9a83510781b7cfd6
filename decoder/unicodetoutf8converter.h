// UTF-16 to UTF-8 conversion of string descriptor texts, with its console report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

class UnicodeToUtf8Converter
{
public:
    // UTF-8 form of the UTF-16 units, at most maxBytes long and cut before the first character
    // that would not fit whole. A surrogate pair becomes one 4-byte character; a surrogate
    // without its partner becomes U+FFFD.
    static std::string convert(const uint16_t* units, size_t count, size_t maxBytes);

    // Writes the conversion report: one line per unit with its character, its UTF-8 bytes in
    // hex and binary, and the total byte count. Each unit is reported on its own, a surrogate
    // as the three bytes of its code value.
    static void report(const uint16_t* units, size_t count, std::ostream& out);

    // Writes the report to standard output without ever waiting for it: what does not fit
    // into the pipe or terminal at once is dropped, and a closed output is ignored.
    static void reportToConsole(const uint16_t* units, size_t count);

    // Writes the UTF-8 form of a code point (at most U+10FFFF) into out, which holds 4 bytes;
    // returns the number of bytes written.
    static int encode(uint32_t codePoint, unsigned char* out);
};
