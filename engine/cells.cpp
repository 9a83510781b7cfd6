// The colour split of a StyledText and the builders of packet and parse cells.
#include "cells.h"

#include "dataparse.h"

// Builds display cells from styled texts and plain pairs. A styled text is cut at its last two
// '#': "Type#ffffff#0000ff" gives the label "Type", text colour "#ffffff" and background
// "#0000ff", while "Type#0000ff" gives a background alone. insertSplit writes such a split into a
// cell under the keys its caller chooses, and both packetCell and parseCells build on it.
// PacketCellCache produces the same cells as packetCell but keeps finished ones per label, so its
// maps hold views into strings that its deques own.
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
static void insertSplit(CellMap& cell, std::string_view styled, const QString& labelKey,
                        const QString& textKey, const QString& backgroundKey)
{
    const StyledSplit s = splitStyledText(QString::fromUtf8(styled.data(), int(styled.size())));
    cell.insert(labelKey, s.label);
    // A colour the text does not carry leaves its key out of the cell, rather than storing an
    // empty string under it.
    if (s.hasText)
        cell.insert(textKey, s.textColor);
    if (s.hasBackground)
        cell.insert(backgroundKey, s.background);
}

CellMap packetCell(const std::string& label, const std::string& value)
{
    CellMap cell;
    insertSplit(cell, label, QStringLiteral("key"), QStringLiteral("mcolor"), QStringLiteral("kcolor"));
    cell.insert(QStringLiteral("value"), QString::fromUtf8(value.data(), int(value.size())));
    return cell;
}

namespace {

// A label is a small vocabulary; the bound keeps a decoder that puts numbers into labels from
// growing the cache without end.
constexpr size_t kLabelLimit = 4096;
// Distinct values a label may have and still be cached by value, and the longest such value.
constexpr size_t kValuesPerLabel = 64;
constexpr size_t kShortValue = 32;

const QString kValueKey = QStringLiteral("value");

}  // namespace

CellMap PacketCellCache::cell(std::string_view label, std::string_view value)
{
    auto it = labels.find(label);
    if (it == labels.end()) {
        if (labels.size() >= kLabelLimit) {
            // At the bound the whole cache is dropped and refilled from later calls. The map goes
            // before the deque because its keys are views into the deque's strings.
            labels.clear();
            labelTexts.clear();
        }
        Label l;
        insertSplit(l.prototype, label, QStringLiteral("key"), QStringLiteral("mcolor"),
                    QStringLiteral("kcolor"));
        labelTexts.emplace_back(label);
        // The key views the stored copy, not the caller's label, which may be gone after the call.
        // Appending to a deque does not move its elements, so earlier keys stay valid.
        it = labels.emplace(std::string_view(labelTexts.back()), std::move(l)).first;
    }
    Label& l = it->second;
    if (!l.varying) {
        const auto v = l.byValue.find(value);
        if (v != l.byValue.end())
            return v->second;
    }
    if (l.hasLast && l.lastValue == value)
        return l.lastCell;

    CellMap c = l.prototype;
    // Inserting into the copy detaches it, so the prototype stays without a value and can serve
    // the label's next cell.
    c.insert(kValueKey, QString::fromUtf8(value.data(), int(value.size())));
    if (!l.varying) {
        // The 65th distinct value, or a single value of 33 bytes, makes the label varying. Its
        // cells by value are then dropped, and it stays that way until the label limit clears the
        // cache.
        if (value.size() <= kShortValue && l.byValue.size() < kValuesPerLabel) {
            l.values.emplace_back(value);
            l.byValue.emplace(std::string_view(l.values.back()), c);
        } else {
            l.varying = true;
            l.byValue.clear();
            l.values.clear();
        }
    }
    l.lastValue.assign(value.data(), value.size());
    l.lastCell = c;
    l.hasLast = true;
    return c;
}

CellTable parseCells(const std::string& title, const std::vector<ParseParam>& params)
{
    CellTable table;
    table.reserve(int(params.size()));
    bool first = true;
    for (const ParseParam& p : params) {
        CellMap cell;
        // The title goes into the first row's cell alone; empty params give an empty table,
        // without the title.
        if (first) {
            insertSplit(cell, title, QStringLiteral("title"), QStringLiteral("tmcolor"), QStringLiteral("tcolor"));
            first = false;
        }
        insertSplit(cell, p.field, QStringLiteral("key"), QStringLiteral("kmcolor"), QStringLiteral("kcolor"));
        insertSplit(cell, p.value, QStringLiteral("value"), QStringLiteral("vmcolor"), QStringLiteral("vcolor"));
        insertSplit(cell, p.description, QStringLiteral("desc"), QStringLiteral("dmcolor"), QStringLiteral("dcolor"));
        table.append(CellRow{cell});
    }
    return table;
}

void registerCellMetaTypes()
{
    qRegisterMetaType<CellMap>("QMap<QString,QString>");
    qRegisterMetaType<CellRow>("QVector<QMap<QString,QString> >");
    qRegisterMetaType<CellTable>("QVector<QVector<QMap<QString,QString> > >");
}
