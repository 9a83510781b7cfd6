// The box drawing shared by both cell painters.
#include "cellbox.h"

#include <QColor>
#include <QPainter>
#include <QRect>
#include <QStyledItemDelegate>

namespace cellbox {

void drawBox(QPainter *painter, const QRect &rect, const CellMap &cell, const QString &fillKey,
             const QString *textColorKey, const QString &text, int alignment)
{
    painter->setPen(Qt::white);
    const auto fill = cell.constFind(fillKey);
    if (fill != cell.constEnd()) {
        QColor color;
        color.setNamedColor(*fill);
        painter->fillRect(rect, color);
    }
    painter->drawRect(rect);
    if (textColorKey) {
        const auto pen = cell.constFind(*textColorKey);
        if (pen != cell.constEnd()) {
            QColor color;
            color.setNamedColor(*pen);
            painter->setPen(color);
        }
    }
    painter->drawText(rect, alignment, text);
}

bool beginPaint(const QStyledItemDelegate *delegate, QPainter *painter,
                const QStyleOptionViewItem &option, const QModelIndex &index, CellTable &table)
{
    if (!index.isValid())
        return false;
    const QVariant stored = index.data(Qt::UserRole);
    if (!stored.isValid())
        return false;
    table = stored.value<CellTable>();
    if (table.isEmpty())
        return false;

    painter->save();
    delegate->QStyledItemDelegate::paint(painter, option, index);
    painter->setPen(Qt::white);
    return true;
}

} // namespace cellbox
