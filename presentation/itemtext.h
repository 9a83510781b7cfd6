// The plain-text form of a view item, as buslens-dump prints it and the window's Copy copies it.
#pragma once

#include "cells.h"

#include <QString>
#include <QStringList>

class QModelIndex;

namespace itemtext {

// A cell without its colours: [title: ]key=value[ (desc)].
QString cellText(const CellMap& cell);

// A table on one line: its rows separated by " | ", each row's cells by ", ".
QString tableText(const CellTable& table);

// The line of one item: its table, then " !! " and the item's error when it has one.
QString itemLine(const QModelIndex& index);

// The item's line indented two blanks per depth, then its descendants' lines, each level
// two blanks deeper, in view order.
void appendItemLines(const QModelIndex& index, int depth, QStringList& lines);

}  // namespace itemtext
