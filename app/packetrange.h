// A packet range as typed for Export ("1-100, 250, 300-"): packet numbers from 1.
#pragma once

#include <QString>

#include <cstdint>
#include <vector>

namespace packetrange {

// The 0-based store positions the text names among held packets, ascending and each once:
// numbers and ranges "a-b", "a-" (to the last) and "-b" (from the first), separated by commas
// or blanks. A number past the end is cut to the last packet. False with error set (a sentence)
// when the text is empty, malformed, or names no held packet.
bool parse(const QString& text, uint32_t held, std::vector<uint32_t>& positions, QString& error);

}  // namespace packetrange
