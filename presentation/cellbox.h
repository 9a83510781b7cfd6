// The box drawing shared by both cell painters.
#pragma once

#include "cells.h"

#include <QString>

class QPainter;
class QRect;

namespace cellbox {

// Cell keys, built once.
extern const QString kKey, kValue, kDesc, kTitle;
extern const QString kKColor, kMColor, kVColor, kKMColor, kVMColor, kDColor, kDMColor, kTColor, kTMColor;

// Draws one box: fill (when the cell has fillKey), white outline, then the text in the pen
// colour of textColorKey (white when the cell lacks it or textColorKey is null).
void drawBox(QPainter *painter, const QRect &rect, const CellMap &cell, const QString &fillKey,
             const QString *textColorKey, const QString &text, int alignment);

} // namespace cellbox
