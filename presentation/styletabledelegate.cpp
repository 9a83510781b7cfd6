// Painter of the packet and transfers views: measuring, narrowing the widest cell, drawing.
#include "styletabledelegate.h"

#include "cellbox.h"
#include "cells.h"
#include "modelroles.h"

#include <QFontMetrics>
#include <QPainter>

#include <vector>

using namespace cellbox;

namespace {

// A packet whose CRC check failed gets a red bar at the left of its block; its cells start
// after the bar and a small gap.
constexpr int kMarkerWidth = 5;
constexpr int kMarkerGap = 3;
const QColor kMarkerColor(255, 0, 0);

// Tables whose widths are kept: a few screenfuls of each view.
constexpr int kMeasuredTables = 1024;

}  // namespace

using namespace cellkey;

StyleTableDelegate::StyleTableDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

void StyleTableDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    CellTable table;
    if (!beginPaint(this, painter, option, index, table))
        return;

    const bool flagged = !index.data(ModelRole::Error).toString().isEmpty();
    const int indent = flagged ? kMarkerWidth + kMarkerGap : 0;
    const int available = option.rect.width() - indent;

    // Measure every cell (once per table and font); the widest one (the first of equal widths)
    // may be narrowed so that the strip fits the item, but never below the width of a 22-digit
    // sample.
    const QFontMetrics fm = painter->fontMetrics();
    const QString font = painter->font().key();
    const Widths& m = measured(table, fm, font);
    std::vector<int> widths = m.widths;
    const int sum = m.sum;
    const int largest = m.largest;
    const int widest = m.widest;
    if (widest < 0) {
        // Rows without cells: only the item itself is drawn.
        painter->restore();
        return;
    }
    if (sampleFont != font) {
        sampleFont = font;
        sampleWidth = fm.horizontalAdvance(QStringLiteral("0123456789012345678901"));
    }
    const int sample = sampleWidth;
    const int overflow = sum > available ? sum - available : 0;
    if (overflow < largest && largest - overflow > sample)
        widths[widest] = largest - overflow;
    else if (widths[widest] > sample)
        widths[widest] = sample;

    const int top = option.rect.top();
    const int half = (option.rect.bottom() - top - 9) / 2;
    if (flagged)
        painter->fillRect(QRect(option.rect.left(), top + 5, kMarkerWidth, 2 * half + 1), kMarkerColor);
    int x = option.rect.left() + indent;
    size_t n = 0;
    for (const CellRow& row : table) {
        for (const CellMap& cell : row) {
            const int w = widths[n];
            drawBox(painter, QRect(x, top + 5, w, half), cell, kKColor, &kMColor, cell.value(kKey), Qt::AlignCenter);
            // A value measured narrower than its box by the margin fits whole: eliding it would
            // give it back unchanged (a text of alternatives is left to the elision).
            const QString value = cell.value(kValue);
            const bool fits = m.valueWidths[n] + 10 <= w && !value.contains(QChar(0x9c));
            QString shown = value;
            if (!fits && int(n) == widest) {
                // The narrowed cell of a table painted again at the same width: elided as before.
                if (m.elidedWidth != w) {
                    m.elidedValue = fm.elidedText(value, Qt::ElideRight, w);
                    m.elidedWidth = w;
                }
                shown = m.elidedValue;
            } else if (!fits) {
                shown = fm.elidedText(value, Qt::ElideRight, w);
            }
            drawBox(painter, QRect(x, top + 5 + half, w, half), cell, kVColor, nullptr, shown, Qt::AlignCenter);
            ++n;
            x += w;
        }
        x += 10;
    }
    painter->restore();
}

const StyleTableDelegate::Widths& StyleTableDelegate::measured(const CellTable& table, const QFontMetrics& fm,
                                                               const QString& font) const
{
    const void* key = table.constData();
    auto it = widthCache.find(key);
    if (it != widthCache.end() && it->font == font)
        return *it;
    if (it == widthCache.end()) {
        while (widthCache.size() >= kMeasuredTables && !widthOrder.empty()) {
            widthCache.remove(widthOrder.front());
            widthOrder.pop_front();
        }
        it = widthCache.insert(key, Widths());
        widthOrder.push_back(key);
    }
    Widths& m = *it;
    m = Widths();
    m.table = table;
    m.font = font;
    for (const CellRow& row : table) {
        for (const CellMap& cell : row) {
            const int value = fm.horizontalAdvance(cell.value(kValue));
            const int w = qMax(fm.horizontalAdvance(cell.value(kKey)), value) + 10;
            m.valueWidths.push_back(value);
            if (w > m.largest) {
                m.largest = w;
                m.widest = int(m.widths.size());
            }
            m.widths.push_back(w);
            m.sum += w;
        }
    }
    return m;
}

QSize StyleTableDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    if (!index.isValid())
        return QSize(0, 0);
    return QSize(option.rect.width(), 50);
}
