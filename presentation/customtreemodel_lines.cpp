// An item's lines from its parts and records: as the table of cells the views paint, and as
// the UTF-8 text the find bar's search reads on a thread of its own.
#include "customtreemodel.h"

#include "itemtext.h"
#include "linesink.h"
#include "modelroles.h"
#include "packetcellcache.h"

#include <iterator>
#include <string_view>

namespace {

// Builds an item's lines as a table of cells (what the views paint).
struct TableLines {
    CellTable& table;
    PacketCellCache& cellCache;
    void row() { table.append(CellRow()); }
    bool empty() const { return table.isEmpty(); }
    void cells(const CellRow& eager) { table.last() += eager; }
    void format(uint32_t, const RowRecord& r, const rowformat::Source& src, int queue)
    {
        LineSink sink(cellCache, table.last());
        rowformat::format(r, src, queue, sink);
    }
};

// A cell's text as itemtext::cellText writes a packet cell: the label without its colour codes
// (the last two '#' start them), '=' and the value.
void appendCellText(std::string& out, const char* label, const char* value)
{
    const std::string_view styled(label);
    size_t end = styled.rfind('#');
    if (end != std::string_view::npos && end > 0) {
        const size_t before = styled.rfind('#', end - 1);
        if (before != std::string_view::npos)
            end = before;
    }
    out.append(styled.substr(0, end));
    out += '=';
    out += value;
}

// Takes every row of one record, each queue's cells apart.
class QueueTexts : public rowformat::Sink
{
public:
    explicit QueueTexts(CustomTreeModel::LineCache::Entry& into) : e(into)
    {
        for (int q = 0; q < kRowQueueCount; ++q) {
            e.text[q].clear();
            e.cells[q] = 0;
        }
    }
    void row(RowQueueId queue, const char* label, const char* value) override
    {
        std::string& text = e.text[int(queue)];
        if (e.cells[int(queue)]++ > 0)
            text += ", ";
        appendCellText(text, label, value);
    }

private:
    CustomTreeModel::LineCache::Entry& e;
};

// Builds an item's lines as UTF-8 text, as itemtext::tableText writes the same table: cells
// "key=value" joined by ", ", lines joined by " | ".
class TextLines
{
public:
    TextLines(std::string& text, CustomTreeModel::LineCache& recent) : out(text), cache(recent) {}
    void row()
    {
        if (rows++ > 0)
            out += " | ";
        cellsInRow = 0;
    }
    bool empty() const { return rows == 0; }
    void cells(const CellRow& eager)
    {
        for (const CellMap& cell : eager) {
            if (cellsInRow++ > 0)
                out += ", ";
            out += itemtext::cellText(cell).toUtf8().constData();
        }
    }
    void format(uint32_t id, const RowRecord& r, const rowformat::Source& src, int queue)
    {
        CustomTreeModel::LineCache::Entry* e = nullptr;
        for (CustomTreeModel::LineCache::Entry& c : cache.entries)
            if (c.id == id)
                e = &c;
        if (!e) {
            // All of the record's queues at once: its other lines come next.
            e = &cache.entries[cache.next++ % std::size(cache.entries)];
            QueueTexts texts(*e);
            rowformat::formatRows(r, src, -1, texts);
            e->id = id;
        }
        if (queue < 0 || queue >= kRowQueueCount || e->cells[queue] == 0)
            return;
        if (cellsInRow > 0)
            out += ", ";
        out += e->text[queue];
        cellsInRow += e->cells[queue];
    }

private:
    std::string& out;
    CustomTreeModel::LineCache& cache;
    size_t rows = 0;
    size_t cellsInRow = 0;
};

}  // namespace

template <typename Lines>
void CustomTreeModel::buildLines(int level, uint32_t node, Lines& out) const
{
    uint32_t p = firstParts[level][node];
    if (isLeaf(p)) {
        // A packet's block: its number and direction line, its fields line.
        const uint32_t id = p & ~kLeaf;
        const RowRecord* r = feedData->record(id);
        const uint32_t queues = r ? rowformat::queuesOf(*r) : 0;
        const rowformat::Source src{feedData->storeOf(id), feedData->side.get()};
        for (const RowQueueId q : {RowQueueId::PackageInfo, RowQueueId::PackageValue}) {
            if (!(queues >> int(q) & 1))
                continue;
            out.row();
            out.format(id, *r, src, int(q));
        }
        return;
    }
    for (; p != kNone; p = nextPart(p)) {
        const Part& part = parts[p];
        if (part.newRow || out.empty())
            out.row();
        if (part.queue == RowPart::Eager) {
            out.cells(eagerRows[part.record]);
            continue;
        }
        if (part.queue == kChildValues) {
            forChildValues(level, node, [&](uint32_t id, const RowRecord& r) {
                out.format(id, r, rowformat::Source{feedData->storeOf(id), feedData->side.get()},
                           int(RowQueueId::TransactionValue));
            });
            continue;
        }
        const RowRecord* r = feedData->record(part.record);
        if (r)
            out.format(part.record, *r, rowformat::Source{feedData->storeOf(part.record), feedData->side.get()},
                       part.queue);
    }
}

CellTable CustomTreeModel::formatTable(const QModelIndex& index, PacketCellCache& cellCache) const
{
    if (packetMode)
        return packetTable(levelOf(index), nodeOf(index));
    CellTable table;
    TableLines lines{table, cellCache};
    buildLines(levelOf(index), nodeOf(index), lines);
    return table;
}

void CustomTreeModel::appendLineText(const QModelIndex& index, std::string& out, LineCache& recent) const
{
    // (The packet rows' tables follow from a cursor of the model's own: not from another thread.)
    if (!index.isValid() || packetMode)
        return;
    const auto set = overrides.constFind(index.internalId());
    if (set != overrides.constEnd() || tableFilter) {
        // A table set from outside or rewritten by the filter: the cells as the view has them.
        CellTable table;
        if (set != overrides.constEnd()) {
            table = set.value().value<CellTable>();
        } else {
            PacketCellCache cellCache;
            table = formatTable(index, cellCache);
            tableFilter(index, table);
        }
        out += itemtext::tableText(table).toUtf8().constData();
    } else {
        TextLines lines(out, recent);
        buildLines(levelOf(index), nodeOf(index), lines);
    }
    const QString error = data(index, ModelRole::Error).toString();
    if (!error.isEmpty())
        out += (QLatin1String(" !! ") + error).toUtf8().constData();
}
