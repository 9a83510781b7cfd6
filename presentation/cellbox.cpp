// The box drawing shared by both cell painters.
#include "cellbox.h"

#include <QColor>
#include <QFontMetrics>
#include <QHash>
#include <QPainter>
#include <QRect>
#include <QStyledItemDelegate>

namespace cellbox {

namespace {

// Colour names parsed once: a view repaints the same few names over and over. Painting runs
// on the GUI thread only.
const QColor& namedColor(const QString& name)
{
    static QHash<QString, QColor> colors;
    auto it = colors.constFind(name);
    if (it == colors.constEnd()) {
        if (colors.size() > 4096)
            colors.clear();
        QColor color;
        color.setNamedColor(name);
        it = colors.insert(name, color);
    }
    return *it;
}

}  // namespace

void drawBox(QPainter* painter, const QRect& rect, const CellMap& cell, const QString& fillKey,
             const QString* textColorKey, const QString& text, int alignment)
{
    painter->setPen(Qt::white);
    const auto fill = cell.constFind(fillKey);
    if (fill != cell.constEnd())
        painter->fillRect(rect, namedColor(*fill));
    painter->drawRect(rect);
    if (textColorKey) {
        const auto pen = cell.constFind(*textColorKey);
        if (pen != cell.constEnd())
            painter->setPen(namedColor(*pen));
    }
    painter->drawText(rect, alignment, text);
}

QString fitted(const QFontMetrics& metrics, const QString& text, int width)
{
    // Most values are a few characters: only a long one is measured.
    if (text.size() * metrics.averageCharWidth() < width / 2 || metrics.horizontalAdvance(text) <= width)
        return text;
    return metrics.elidedText(text, Qt::ElideRight, width);
}

bool beginPaint(const QStyledItemDelegate* delegate, QPainter* painter, const QStyleOptionViewItem& option,
                const QModelIndex& index, CellTable& table)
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

}  // namespace cellbox
