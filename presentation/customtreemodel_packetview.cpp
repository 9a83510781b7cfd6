// The packet view's rows, which follow from the packet records by their numbers.
#include "customtreemodel.h"

#include "linesink.h"
#include "packetcellcache.h"

#include <algorithm>

// ---- the packet view ----

bool CustomTreeModel::isPacketRow(uint32_t id) const
{
    // Records of batches dropped on their way stand in as packets in no store.
    const RowRecord* r = feedData->record(id);
    return r && r->kind == RecordKind::Packet && r->a != kNoPosition;
}

uint32_t CustomTreeModel::packetRecord(uint32_t row) const
{
    if (row >= packetCount)
        return kNone;
    if (row == cursorRow)
        return cursorRecord;
    uint32_t at = row & ~(kPacketStride - 1);
    uint32_t id = packetMarks[row >> kPacketStrideBits];
    if (cursorRow != kNone && cursorRow < row && cursorRow >= at) {
        at = cursorRow;
        id = cursorRecord;
    } else if (cursorRow != kNone && cursorRow == row + 1 && (cursorRow & (kPacketStride - 1)) != 0) {
        // One row back: the record before the cursor's that is a packet row.
        for (id = cursorRecord; id-- > packetMarks[row >> kPacketStrideBits];)
            if (isPacketRow(id))
                break;
        at = row;
    }
    while (at < row) {
        ++id;
        // The records between two packet rows are few (transactions' and transfers' own).
        while (!isPacketRow(id)) {
            if (!feedData->record(id))
                return kNone;
            ++id;
        }
        ++at;
    }
    if (!feedData->record(id))
        return kNone;
    cursorRow = row;
    cursorRecord = id;
    return id;
}

void CustomTreeModel::addPacketRows(const RowBatch& b)
{
    const uint32_t first = feedData->offset + b.firstRecord;
    for (uint32_t i = 0; i < uint32_t(b.records.size()); ++i) {
        if (b.records[i].kind != RecordKind::Packet || !isPacketRow(first + i))
            continue;
        if ((packetCount & (kPacketStride - 1)) == 0)
            packetMarks.push_back(first + i);
        ++packetCount;
    }
}

CellTable CustomTreeModel::packetTable(int level, uint32_t row) const
{
    // A packet's row: a line for its number and time (data packets of no transaction have
    // none), a line for its name and bytes; its child: a line for its kind, one for its fields.
    CellTable table;
    const uint32_t id = packetRecord(row);
    if (id == kNone)
        return table;
    if (level == 0)
        recordLines(id, RowQueueId::RawInfo, RowQueueId::RawValue, table);
    else
        recordLines(id, RowQueueId::RawParseInfo, RowQueueId::RawParseValue, table);
    return table;
}

void CustomTreeModel::recordLines(uint32_t id, RowQueueId a, RowQueueId b, CellTable& table) const
{
    const RowRecord* r = feedData->record(id);
    if (!r)
        return;
    const uint32_t queues = rowformat::queuesOf(*r);
    const rowformat::Source src{feedData->storeOf(id), feedData->side.get()};
    for (const RowQueueId q : {a, b}) {
        if (!(queues >> int(q) & 1))
            continue;
        table.append(CellRow());
        LineSink sink(*cells, table.last());
        rowformat::format(*r, src, int(q), sink);
    }
}

uint32_t CustomTreeModel::packetBlockOf(const RowPart* p, uint32_t n) const
{
    if (n == 0 || n > 2 || p[0].queue == RowPart::Eager || p[0].record >= kLeaf - 1)
        return kNone;
    const RowRecord* r = feedData->record(p[0].record);
    if (!r || r->kind != RecordKind::Packet)
        return kNone;
    const uint32_t queues = rowformat::queuesOf(*r);
    uint32_t k = 0;
    for (const RowQueueId q : {RowQueueId::PackageInfo, RowQueueId::PackageValue}) {
        if (!(queues >> int(q) & 1))
            continue;
        if (k == n || p[k].record != p[0].record || p[k].queue != uint8_t(q) || !p[k].newRow)
            return kNone;
        ++k;
    }
    return k == n ? p[0].record : kNone;
}
