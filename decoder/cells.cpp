// The cell keys, the colour split of a StyledText and the builders of packet and parse cells.
#include "cells.h"

#include "dataparse.h"

namespace cellkey {

// Builds the maps of strings that views show as cells, keyed by the constants below. Text arrives
// as UTF-8 with up to two colour codes at its end; splitStyledText separates them from the label
// and insertSplit files each part under its own key. The packet and parse builders differ mainly
// in which keys they pass to insertSplit. No state is kept between calls.
const QString kKey = QStringLiteral("key");
const QString kValue = QStringLiteral("value");
const QString kDesc = QStringLiteral("desc");
const QString kTitle = QStringLiteral("title");
const QString kKColor = QStringLiteral("kcolor");
const QString kMColor = QStringLiteral("mcolor");
const QString kVColor = QStringLiteral("vcolor");
const QString kKMColor = QStringLiteral("kmcolor");
const QString kVMColor = QStringLiteral("vmcolor");
const QString kDColor = QStringLiteral("dcolor");
const QString kDMColor = QStringLiteral("dmcolor");
const QString kTColor = QStringLiteral("tcolor");
const QString kTMColor = QStringLiteral("tmcolor");

}  // namespace cellkey

using namespace cellkey;

// Works from the right, so an earlier '#' stays in the label. "ACK#112233#445566" gives label
// "ACK", text "#112233" and background "#445566"; "ACK#445566" has only a background.
StyledSplit splitStyledText(const QString& styled)
{
    StyledSplit out;
    const int last = styled.lastIndexOf(QLatin1Char('#'));
    if (last < 0) {
        out.label = styled;
        return out;
    }
    out.background = styled.mid(last);
    out.hasBackground = true;
    const QString rest = styled.left(last);
    const int prev = rest.lastIndexOf(QLatin1Char('#'));
    if (prev < 0) {
        out.label = rest;
        return out;
    }
    out.textColor = rest.mid(prev);
    out.hasText = true;
    out.label = rest.left(prev);
    return out;
}

StyledSplit splitStyledText(const std::string& utf8)
{
    return splitStyledText(QString::fromUtf8(utf8.data(), int(utf8.size())));
}

// Inserts the label under labelKey and the codes under their keys.
static void insertSplit(CellMap& cell, std::string_view styled, const QString& labelKey, const QString& textKey,
                        const QString& backgroundKey)
{
    const StyledSplit s = splitStyledText(QString::fromUtf8(styled.data(), int(styled.size())));
    cell.insert(labelKey, s.label);
    // A colour key is left out when the text carries no such code, so an absent key means no
    // colour was given.
    if (s.hasText)
        cell.insert(textKey, s.textColor);
    if (s.hasBackground)
        cell.insert(backgroundKey, s.background);
}

CellMap packetLabelCell(std::string_view label)
{
    CellMap cell;
    insertSplit(cell, label, kKey, kMColor, kKColor);
    return cell;
}

CellMap packetCell(std::string_view label, std::string_view value)
{
    CellMap cell = packetLabelCell(label);
    cell.insert(kValue, QString::fromUtf8(value.data(), int(value.size())));
    return cell;
}

CellTable parseCells(const std::string& title, const std::vector<ParseParam>& params)
{
    CellTable table;
    table.reserve(int(params.size()));
    // The title goes into the first line's cell only; with empty params the table is empty and the
    // title appears nowhere.
    bool first = true;
    for (const ParseParam& p : params) {
        CellMap cell;
        if (first) {
            insertSplit(cell, title, kTitle, kTMColor, kTColor);
            first = false;
        }
        insertSplit(cell, p.field, kKey, kKMColor, kKColor);
        insertSplit(cell, p.value, kValue, kVMColor, kVColor);
        insertSplit(cell, p.description, kDesc, kDMColor, kDColor);
        table.append(CellRow{cell});
    }
    return table;
}

void registerCellMetaTypes()
{
    // The names are spelled out in Qt's normalized form, "> >" included, because queued
    // connections look up argument types by name, not by alias.
    qRegisterMetaType<CellMap>("QMap<QString,QString>");
    qRegisterMetaType<CellRow>("QVector<QMap<QString,QString> >");
    qRegisterMetaType<CellTable>("QVector<QVector<QMap<QString,QString> > >");
}
