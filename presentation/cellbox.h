// The box drawing shared by both cell painters.
#pragma once

#include "cells.h"

#include <QString>

class QFontMetrics;
class QModelIndex;
class QPainter;
class QRect;
class QStyledItemDelegate;
class QStyleOptionViewItem;

namespace cellbox {

// Draws one box: fill (when the cell has fillKey), white outline, then the text in the pen
// colour of textColorKey (white when the cell lacks it or textColorKey is null).
void drawBox(QPainter* painter, const QRect& rect, const CellMap& cell, const QString& fillKey,
             const QString* textColorKey, const QString& text, int alignment);

// text as it fits width pixels: whole when it does, else cut with an ellipsis at its end.
QString fitted(const QFontMetrics& metrics, const QString& text, int width);

// Common start of both painters: reads the item's table into table. Returns false, having
// drawn nothing at all, when the item holds no table or an empty one; otherwise saves the
// painter (the caller restores it), lets the style draw the item's background and selection,
// and sets the pen to white.
bool beginPaint(const QStyledItemDelegate* delegate, QPainter* painter, const QStyleOptionViewItem& option,
                const QModelIndex& index, CellTable& table);

}  // namespace cellbox
