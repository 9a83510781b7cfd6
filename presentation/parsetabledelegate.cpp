// Painter of the parse view: one 30-pixel line per table row under a 45-pixel title bar.
#include "parsetabledelegate.h"

#include "cellbox.h"
#include "cells.h"

#include <QPainter>

using namespace cellbox;
using namespace cellkey;

parseTableDelegate::parseTableDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

void parseTableDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    CellTable table;
    if (!beginPaint(this, painter, option, index, table))
        return;

    const QRect& r = option.rect;
    int y = r.top() + 5;
    const int lineHeight = (r.bottom() - r.top() - 54) / table.size();
    const int column = (r.right() - r.left() - 9) / 3;
    for (int i = 0; i < table.size(); ++i) {
        // The first line's key is centred like the title; later keys read as a left-aligned list.
        const int keyAlign = i == 0 ? int(Qt::AlignCenter) : int(Qt::AlignLeft | Qt::AlignVCenter);
        // One cell per line is what the worker sends; further cells overpaint the same line.
        for (const CellMap& cell : table.at(i)) {
            const auto title = cell.constFind(kTitle);
            if (title != cell.constEnd()) {
                drawBox(painter, QRect(r.left(), y, 3 * column, 45), cell, kTColor, &kTMColor, *title, Qt::AlignCenter);
                y += 45;
            }
            drawBox(painter, QRect(r.left(), y, column, lineHeight), cell, kKColor, &kKMColor, cell.value(kKey),
                    keyAlign);
            // A value or description wider than its box ends in an ellipsis; the item keeps it whole.
            drawBox(painter, QRect(r.left() + column, y, column, lineHeight), cell, kVColor, &kVMColor,
                    fitted(painter->fontMetrics(), cell.value(kValue), column), Qt::AlignCenter);
            drawBox(painter, QRect(r.left() + 2 * column, y, column, lineHeight), cell, kDColor, &kDMColor,
                    fitted(painter->fontMetrics(), cell.value(kDesc), column), Qt::AlignCenter);
        }
        y += lineHeight;
    }
    painter->restore();
}

QSize parseTableDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    if (!index.isValid())
        return QSize(0, 0);
    const QVariant stored = index.data(Qt::UserRole);
    if (!stored.isValid())
        return QSize(option.rect.width(), 50);
    // A value that is no CellTable converts to an empty one and counts as no rows.
    return QSize(option.rect.width(), 30 * stored.value<CellTable>().size() + 55);
}
