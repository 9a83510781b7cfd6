// Packet ranges for Export: parsed into sorted store positions.
#include "packetrange.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace packetrange {

bool parse(const QString& text, uint32_t held, std::vector<uint32_t>& positions, QString& error)
{
    positions.clear();
    // Blanks separate parts too, so "1 - 5" becomes three parts and is refused for its lone dash,
    // while a trailing comma does no harm.
    const QStringList parts = text.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
    if (parts.isEmpty()) {
        error = QStringLiteral("Type the packet numbers to export, such as 1-100, 250, 300-.");
        return false;
    }
    static const QRegularExpression part(QStringLiteral("^(\\d*)(-?)(\\d*)$"));
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const QString& p : parts) {
        const QRegularExpressionMatch m = part.match(p);
        const bool dash = m.hasMatch() && !m.captured(2).isEmpty();
        if (!m.hasMatch() || (m.captured(1).isEmpty() && m.captured(3).isEmpty()) ||
            (!dash && m.captured(3).size() > 0)) {
            error = QStringLiteral("\"%1\" is not a packet number or range.").arg(p);
            return false;
        }
        bool ok = true;
        // A number too large for 64 bits converts to 0, so the test for zero refuses it even if
        // converting the second number sets ok back to true.
        const uint64_t first = m.captured(1).isEmpty() ? 1 : m.captured(1).toULongLong(&ok);
        const uint64_t last = !dash ? first : m.captured(3).isEmpty() ? uint64_t(held) : m.captured(3).toULongLong(&ok);
        if (!ok || first == 0 || last < first) {
            error = QStringLiteral("\"%1\" is not a packet number or range.").arg(p);
            return false;
        }
        // With 10 packets held, "8-20" becomes positions 7 to 9 and "12" is passed over. The test
        // also keeps held - 1 from wrapping when nothing is held.
        if (first <= held)
            spans.emplace_back(first - 1, std::min<uint64_t>(last, held) - 1);
    }
    // Sorted by start, overlapping spans merge by beginning after the last position stored: 0-4
    // and 2-6 give 0 to 6 once each.
    std::sort(spans.begin(), spans.end());
    for (const auto& s : spans)
        for (uint64_t i = std::max<uint64_t>(s.first, positions.empty() ? 0 : uint64_t(positions.back()) + 1);
             i <= s.second; ++i)
            positions.push_back(uint32_t(i));
    if (positions.empty()) {
        error = QStringLiteral("The capture holds %1 packets; the range names none of them.").arg(held);
        return false;
    }
    return true;
}

}  // namespace packetrange
