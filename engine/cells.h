// Display cells: CellMap, CellRow, CellTable, the colour split of a StyledText, cell builders.
#pragma once

#include <QMap>
#include <QMetaType>
#include <QString>
#include <QVector>

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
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
// Packet cells of recurring labels and values, built once and then shared: a cell such as
// ("Type", "Token") recurs in every packet and becomes one implicitly shared map, and a value
// that several queues carry for the same packet (its number, its payload dump) is one cell in
// all of them. Not thread-safe: one cache per worker thread.
class PacketCellCache
{
public:
    // Equal to packetCell(label, value).
    CellMap cell(std::string_view label, std::string_view value);

private:
    struct Label {
        CellMap prototype;  // the label's keys and colours, without "value"
        // Cells by value while the label has few distinct short values (addresses,
        // endpoints, PID texts, names); a label whose values keep changing (packet numbers,
        // times, dumps) stops being cached by value.
        std::unordered_map<std::string_view, CellMap> byValue;  // keys in values
        std::deque<std::string> values;
        bool varying = false;
        // The cell built last, for the same value arriving from the next queue.
        std::string lastValue;
        CellMap lastCell;
        bool hasLast = false;
    };
    // Looked up by the text of the queue entry, without building a string for it.
    std::unordered_map<std::string_view, Label> labels;  // keys in labelTexts
    std::deque<std::string> labelTexts;
};

// Block of the parse view from a (title, lines) entry: one one-cell line per ParseParam.
CellTable parseCells(const std::string& title, const std::vector<ParseParam>& params);

// Registers the three cell types under their Qt names; safe to call more than once.
void registerCellMetaTypes();
