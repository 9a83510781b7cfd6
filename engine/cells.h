// Display cells: CellMap, CellRow, CellTable, the colour split of a StyledText, cell builders.
#pragma once

#include <QMap>
#include <QMetaType>
#include <QString>
#include <QVector>

#include <string>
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
CellMap packetCell(const std::string& label, const std::string& value);
// Block of the parse view from a (title, lines) entry: one one-cell line per ParseParam.
CellTable parseCells(const std::string& title, const std::vector<ParseParam>& params);

// Registers the three cell types under their Qt names; safe to call more than once.
void registerCellMetaTypes();
