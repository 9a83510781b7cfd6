// Display cells: CellMap, CellRow, CellTable, the names of their keys, the colour split of a
// StyledText and the builders of packet and parse cells. Qt Core only, shared by the engine
// that builds cells and the presentation that paints them.
#pragma once

#include <QMap>
#include <QMetaType>
#include <QString>
#include <QVector>

#include <string>
#include <string_view>
#include <vector>

struct ParseParam;

// One display cell: key to text ("key", "value", "kcolor", ...).
using CellMap = QMap<QString, QString>;
// One line of cells, left to right.
using CellRow = QVector<CellMap>;
// One block of lines, the payload of one tree item.
using CellTable = QVector<CellRow>;

Q_DECLARE_METATYPE(CellMap)
Q_DECLARE_METATYPE(CellRow)
Q_DECLARE_METATYPE(CellTable)

// The keys of a cell, written once. A packet cell has kKey and kValue with kMColor (text) and
// kKColor (background); a parse cell has kKey, kValue and kDesc, each with its text and
// background colour, and its block's first cell also kTitle with kTMColor and kTColor.
namespace cellkey {
extern const QString kKey, kValue, kDesc, kTitle;
extern const QString kKColor, kMColor, kVColor, kKMColor, kVMColor, kDColor, kDMColor, kTColor, kTMColor;
}  // namespace cellkey

// A StyledText split into its label and the colour codes it carries (each with its '#').
struct StyledSplit {
    QString label;
    QString textColor;   // set only when the text carries two codes
    QString background;  // set when it carries at least one code
    bool hasText = false;
    bool hasBackground = false;
};

// Splits a UTF-8 StyledText: only the last two '#' mark colour codes.
StyledSplit splitStyledText(const QString& styled);
StyledSplit splitStyledText(const std::string& utf8);

// Cell of the packet and transfers views from a (label, value) pair.
CellMap packetCell(std::string_view label, std::string_view value);
// The label's part of a packet cell: packetCell(label, value) without "value".
CellMap packetLabelCell(std::string_view label);

// Block of the parse view from a (title, lines) entry: one one-cell line per ParseParam.
CellTable parseCells(const std::string& title, const std::vector<ParseParam>& params);

// Registers the three cell types under their Qt names; safe to call more than once.
void registerCellMetaTypes();
