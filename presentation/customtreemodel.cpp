// The packet tree model: batches of records in plain vectors, tables formatted when shown.
#include "customtreemodel.h"
#include "tracelog.h"

#include "crc.h"
#include "displayfiltermatch.h"
#include "modelroles.h"
#include "packetcellcache.h"

#include <QDebug>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <mutex>
#include <thread>
#include <type_traits>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Gives the pages of a large block back to the system a slice at a time. Freeing a block of
// some hundred megabytes whole holds the process's memory map while the kernel drops every
// page, and a thread being started or an allocation elsewhere waits that long.
void dropPages(const void *data, size_t bytes)
{
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    uintptr_t begin = (uintptr_t(data) + page - 1) & ~(page - 1);
    const uintptr_t end = (uintptr_t(data) + bytes) & ~(page - 1);
    constexpr uintptr_t kSlice = uintptr_t(8) << 20;
    for (; begin < end; begin += kSlice)
        madvise(reinterpret_cast<void *>(begin), std::min(kSlice, end - begin), MADV_DONTNEED);
}

std::mutex &handOverLock()
{
    static std::mutex lock;
    return lock;
}

// Frees an array on a pool thread: giving the arrays of ten million rows back takes the
// kernel about a tenth of a second, and the views are empty at once all the same. An array
// of a few chunks is freed at once.
template <typename T, unsigned kBits>
void freeInBackground(ChunkedVector<T, kBits> &value)
{
    // Its pages are dropped before it is destroyed.
    static_assert(std::is_trivially_destructible<T>::value, "plain records only");
    if (value.capacity() * sizeof(T) <= (size_t(8) << 20)) {
        value.clear();
        return;
    }
    typename ChunkedVector<T, kBits>::Chunks *held;
    {
        // The pool's own queue hands the chunks over inside Qt, where ThreadSanitizer does not
        // see it; this lock, taken again by the pool thread, shows the hand-over.
        std::lock_guard<std::mutex> lock(handOverLock());
        held = new typename ChunkedVector<T, kBits>::Chunks(value.release());
    }
    QThreadPool::globalInstance()->start([held] {
        { std::lock_guard<std::mutex> lock(handOverLock()); }
        for (const auto &chunk : *held)
            dropPages(chunk.get(), ChunkedVector<T, kBits>::kChunk * sizeof(T));
        delete held;
    });
}

// Tables kept formatted: a screenful of rows of each view and their neighbours.
constexpr int kCachedTables = 2048;

// Cells of the rows a record formats, appended to one line.
class LineSink : public rowformat::Sink
{
public:
    LineSink(PacketCellCache &cache, CellRow &out) : cells(cache), line(out) {}
    void row(RowQueueId, const char *label, const char *value) override
    {
        line.append(cells.cell(label, value));
    }

private:
    PacketCellCache &cells;
    CellRow &line;
};

} // namespace

// ---- feed data ----

const PacketStore *RowFeedData::storeOf(uint32_t id) const
{
    const PacketStore *found = nullptr;
    for (const auto &s : stores) {
        if (s.first > id)
            break;
        found = s.second.get();
    }
    return found;
}

void RowFeedData::reset()
{
    base += uint32_t(records.size());
    freeInBackground(records);
    // Nothing points into the old stores any more; a batch still on its way names its own.
    stores.clear();
}

// ---- the model ----

CustomTreeModel::CustomTreeModel(QObject *parent)
    : QAbstractItemModel(parent), feedData(std::make_shared<RowFeedData>()), cells(new PacketCellCache)
{
    registerCellMetaTypes();
}

CustomTreeModel::~CustomTreeModel() = default;

void CustomTreeModel::setFeed(std::shared_ptr<RowFeedData> feed)
{
    feedData = std::move(feed);
    cursorRow = kNone;
}

void CustomTreeModel::setPacketRows()
{
    packetView = true;
}

// ---- the packet view ----

bool CustomTreeModel::isPacketRow(uint32_t id) const
{
    // Records of batches dropped on their way stand in as packets in no store.
    const RowRecord *r = feedData->record(id);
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

void CustomTreeModel::addPacketRows(const RowBatch &b)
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

void CustomTreeModel::recordLines(uint32_t id, RowQueueId a, RowQueueId b, CellTable &table) const
{
    const RowRecord *r = feedData->record(id);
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

uint32_t CustomTreeModel::packetBlockOf(const RowPart *p, uint32_t n) const
{
    if (n == 0 || n > 2 || p[0].queue == RowPart::Eager || p[0].record >= kLeaf - 1)
        return kNone;
    const RowRecord *r = feedData->record(p[0].record);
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

template <typename F>
void CustomTreeModel::forChildValues(int level, uint32_t node, F &&f) const
{
    if (level >= 2)
        return;
    const uint32_t n = children[level][node].count;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t first = firstParts[level + 1][childAt(level, node, i)];
        if (!isLeaf(first))
            continue;
        const uint32_t id = first & ~kLeaf;
        const RowRecord *r = feedData->record(id);
        if (r && (rowformat::queuesOf(*r) >> int(RowQueueId::TransactionValue) & 1))
            f(id, *r);
    }
}

bool CustomTreeModel::valuesOfChildren(int level, uint32_t node, const RowPart *p, uint32_t n) const
{
    if (level >= 2 || n == 0)
        return false;
    for (uint32_t i = 0; i < n; ++i)
        if (p[i].queue != uint8_t(RowQueueId::TransactionValue) || (i > 0 && p[i].newRow))
            return false;
    // Every packet block below must be a leaf for the rows to follow from them alone.
    const uint32_t count = children[level][node].count;
    for (uint32_t i = 0; i < count; ++i)
        if (!isLeaf(firstParts[level + 1][childAt(level, node, i)]))
            return false;
    uint32_t k = 0;
    bool same = true;
    forChildValues(level, node, [&](uint32_t id, const RowRecord &) {
        same = same && k < n && p[k].record == id;
        ++k;
    });
    return same && k == n;
}

uint32_t CustomTreeModel::recordOfFirst(uint32_t first) const
{
    if (first == kNone)
        return kNone;
    if (isLeaf(first))
        return first & ~kLeaf;
    return parts[first].queue == RowPart::Eager ? kNone : parts[first].record;
}

QModelIndex CustomTreeModel::indexOf(int level, uint32_t node) const
{
    if (level == 0) {
        const int row = rowFilter ? shownRowOf(node) : int(node);
        return row < 0 ? QModelIndex() : createIndex(row, 0, idOf(0, node));
    }
    if (packetMode)
        return createIndex(0, 0, idOf(level, node));
    return createIndex(int(rowOf(level, node)), 0, idOf(level, node));
}

uint32_t CustomTreeModel::childAt(int level, uint32_t node, uint32_t row) const
{
    const Children &c = children[level][node];
    if (c.first & kList)
        return listAt(c.first & ~kList, row);
    return c.first + row;
}

uint32_t CustomTreeModel::rowOf(int level, uint32_t node) const
{
    const Children &c = children[level - 1][parents[level][node]];
    if (!(c.first & kList))
        return node - c.first;
    // A list holds its children in the order they were made, so in ascending order.
    const uint32_t list = c.first & ~kList;
    uint32_t low = 0, high = c.count;
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        if (listAt(list, mid) < node)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

uint32_t CustomTreeModel::allocBlock(uint32_t bits)
{
    std::vector<uint32_t> &free = freeBlocks[bits];
    if (!free.empty()) {
        const uint32_t at = free.back();
        free.pop_back();
        return at;
    }
    const size_t at = listPool.size();
    listPool.resize(at + (size_t(1) << bits), 0);
    return uint32_t(at);
}

void CustomTreeModel::listAppend(uint32_t list, uint32_t count, uint32_t child)
{
    if (count == 1u << listHeads[list].bits) {
        const ListHead old = listHeads[list];
        const uint32_t to = allocBlock(old.bits + 1);
        for (uint32_t i = 0; i < count; ++i)
            listPool[size_t(to) + i] = listPool[size_t(old.start) + i];
        freeBlocks[old.bits].push_back(old.start);
        listHeads[list] = ListHead{to, old.bits + 1};
    }
    listPool[size_t(listHeads[list].start) + count] = child;
}

void CustomTreeModel::appendChild(int level, uint32_t node, uint32_t child)
{
    if (node < oldCount[level]) {
        const quint64 id = idOf(level, node);
        if (gated.emplace(id, children[level][node].count).second)
            gatedOrder.push_back(id);
    }
    Children &c = children[level][node];
    if (c.count == 0) {
        c.first = child;
    } else if (c.first & kList) {
        listAppend(c.first & ~kList, c.count, child);
    } else if (c.first + c.count != child) {
        uint32_t bits = 2;
        while ((1u << bits) < c.count + 1)
            ++bits;
        const uint32_t list = uint32_t(listHeads.size());
        listHeads.push_back(ListHead{allocBlock(bits), bits});
        const size_t start = listHeads[list].start;
        for (uint32_t i = 0; i < c.count; ++i)
            listPool[start + i] = c.first + i;
        listPool[start + c.count] = child;
        c.first = kList | list;
    }
    ++c.count;
}

QModelIndex CustomTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    if (row < 0 || column != 0 || row >= rowCount(parent))
        return QModelIndex();
    if (!parent.isValid())
        return createIndex(row, 0, idOf(0, rowFilter ? shownTop[size_t(row)] : uint32_t(row)));
    const int level = levelOf(parent);
    if (level >= 2)
        return QModelIndex();
    if (packetMode)
        return createIndex(row, 0, idOf(1, nodeOf(parent)));
    return createIndex(row, 0, idOf(level + 1, childAt(level, nodeOf(parent), uint32_t(row))));
}

QModelIndex CustomTreeModel::parent(const QModelIndex &child) const
{
    if (!child.isValid())
        return QModelIndex();
    const int level = levelOf(child);
    if (level == 0)
        return QModelIndex();
    if (packetMode)
        return indexOf(0, nodeOf(child));
    return indexOf(level - 1, parents[level][nodeOf(child)]);
}

int CustomTreeModel::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return int(rowFilter ? shownTop.size() : visibleTop);
    if (parent.column() != 0)
        return 0;
    const int level = levelOf(parent);
    if (level >= 2)
        return 0;
    const uint32_t node = nodeOf(parent);
    if (packetMode)
        return level == 0 && node < packetCount ? 1 : 0;
    if (!gated.empty()) {
        const auto it = gated.find(idOf(level, node));
        if (it != gated.end())
            return int(it->second);
    }
    return int(children[level][node].count);
}

int CustomTreeModel::columnCount(const QModelIndex &) const
{
    return 1;
}

bool CustomTreeModel::hasChildren(const QModelIndex &parent) const
{
    return rowCount(parent) > 0;
}

Qt::ItemFlags CustomTreeModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

QVariant CustomTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < headers.size())
        return headers[section];
    return QVariant();
}

void CustomTreeModel::setHorizontalHeaderLabels(const QStringList &labels)
{
    headers = labels;
    emit headerDataChanged(Qt::Horizontal, 0, std::max(0, int(labels.size()) - 1));
}

CellTable CustomTreeModel::tableOf(const QModelIndex &index) const
{
    if (!index.isValid())
        return CellTable();
    const quint64 key = index.internalId();
    const auto hit = cache.constFind(key);
    if (hit != cache.constEnd())
        return hit.value();

    CellTable table = packetMode ? packetTable(levelOf(index), nodeOf(index)) : CellTable();
    uint32_t p = packetMode ? kNone : firstParts[levelOf(index)][nodeOf(index)];
    if (isLeaf(p)) {
        recordLines(p & ~kLeaf, RowQueueId::PackageInfo, RowQueueId::PackageValue, table);
        p = kNone;
    }
    for (; p != kNone; p = nextPart(p)) {
        const Part &part = parts[p];
        if (part.newRow || table.isEmpty())
            table.append(CellRow());
        CellRow &line = table.last();
        if (part.queue == RowPart::Eager) {
            line += eagerRows[part.record];
            continue;
        }
        if (part.queue == kChildValues) {
            forChildValues(levelOf(index), nodeOf(index), [&](uint32_t id, const RowRecord &r) {
                rowformat::Source src{feedData->storeOf(id), feedData->side.get()};
                LineSink sink(*cells, line);
                rowformat::format(r, src, int(RowQueueId::TransactionValue), sink);
            });
            continue;
        }
        const RowRecord *r = feedData->record(part.record);
        if (!r)
            continue;
        rowformat::Source src{feedData->storeOf(part.record), feedData->side.get()};
        LineSink sink(*cells, line);
        rowformat::format(*r, src, part.queue, sink);
    }

    if (tableFilter)
        tableFilter(index, table);
    if (cache.size() >= kCachedTables) {
        while (!cacheOrder.empty() && cache.size() >= kCachedTables) {
            cache.remove(cacheOrder.front());
            cacheOrder.pop_front();
        }
    }
    cache.insert(key, table);
    cacheOrder.push_back(key);
    return table;
}

uint32_t CustomTreeModel::firstPartOf(const QModelIndex &index) const
{
    return firstParts[levelOf(index)][nodeOf(index)];
}

QVariant CustomTreeModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return QVariant();
    switch (role) {
    case Qt::DisplayRole:
        // The delegates draw the cells; the item text itself is never painted.
        return QVariant(QString());
    case ModelRole::Table: {
        const auto it = overrides.constFind(index.internalId());
        if (it != overrides.constEnd())
            return it.value();
        return QVariant::fromValue(tableOf(index));
    }
    case ModelRole::FirstPacket: {
        if (packetMode) {
            const uint32_t id = packetRecord(nodeOf(index));
            return id == kNone ? -1 : rowformat::firstPacketOf(*feedData->record(id));
        }
        const uint32_t first = firstPartOf(index);
        if (first == kNone)
            return -1;
        if (isLeaf(first))
            return rowformat::firstPacketOf(*feedData->record(first & ~kLeaf));
        const Part &part = parts[first];
        if (part.queue == RowPart::Eager)
            return eagerFirstPacket[part.record];
        const RowRecord *r = feedData->record(part.record);
        return r ? rowformat::firstPacketOf(*r) : -1;
    }
    case ModelRole::Kind:
    case ModelRole::Address:
    case ModelRole::Endpoint:
    case ModelRole::Result:
    case ModelRole::PidKind:
        return factOf(index, role);
    case Qt::ToolTipRole: {
        // A packet with a wrong CRC names the check, what it expected and what it found.
        const QString error = data(index, ModelRole::Error).toString();
        return error.isEmpty() ? QVariant() : QVariant(error);
    }
    case ModelRole::Error: {
        // A packet block at the top level is a packet of the packet view.
        if (packetMode && levelOf(index) != 0)
            return QString();
        const uint32_t first = levelOf(index) != 0 ? kNone : packetMode ? packetRecord(nodeOf(index)) : firstPartOf(index);
        if (first == kNone)
            return QString();
        const uint32_t record = packetMode ? first : recordOfFirst(first);
        const RowRecord *r = record == kNone ? nullptr : feedData->record(record);
        if (!r || r->kind != RecordKind::Packet)
            return QString();
        const bool side = r->f2 & RecordFlag::Side;
        const PacketStore *store = side ? feedData->side.get() : feedData->storeOf(record);
        if (!store)
            return QString();
        return QString::fromStdString(usbcrc::storedPacketError(*store, int64_t(r->a)));
    }
    default:
        return QVariant();
    }
}

QVariant CustomTreeModel::factOf(const QModelIndex &index, int role) const
{
    const int level = levelOf(index);
    const uint32_t node = nodeOf(index);
    const uint32_t first = packetMode ? kNone : firstParts[level][node];
    const uint32_t id = packetMode ? packetRecord(node) : recordOfFirst(first);
    const RowRecord *r = id == kNone ? nullptr : feedData->record(id);
    ItemKind kind = ItemKind::Other;
    if (r && r->kind == RecordKind::Packet)
        kind = packetMode && level == 1 ? ItemKind::PacketFields : ItemKind::Packet;
    else if (r && r->kind == RecordKind::TransactionStart)
        kind = ItemKind::Transaction;
    else if (r && r->kind == RecordKind::TransferStart)
        kind = ItemKind::Transfer;
    const bool packet = kind == ItemKind::Packet || kind == ItemKind::PacketFields;
    const bool group = kind == ItemKind::Transaction || kind == ItemKind::Transfer;
    switch (role) {
    case ModelRole::Kind:
        return int(kind);
    case ModelRole::PidKind:
        return packet ? int(uint8_t(r->c >> 8)) : 0;
    case ModelRole::Address:
        if (packet)
            return PacketRecord::address(r->c);
        return group && (r->f2 & GroupRecord::kKnown) ? int(r->f2 & 0x7F) : -1;
    case ModelRole::Endpoint:
        if (packet)
            return PacketRecord::endpoint(r->c);
        return group && (r->f2 & GroupRecord::kKnown) ? int(r->f3 & 0x0F) : -1;
    case ModelRole::Result:
        if (!group)
            return QString();
        // The first result among its lines, as its first "State" cell shows it.
        for (uint32_t p = first; p != kNone && !isLeaf(p); p = nextPart(p)) {
            const Part &part = parts[p];
            if (part.queue == kChildValues) {
                QString found;
                forChildValues(level, node, [&](uint32_t, const RowRecord &x) {
                    if (found.isEmpty() && uint8_t(x.c >> 8) == uint8_t(PacketKind::Handshake))
                        found = QString::fromLatin1(rowformat::handshakeResultText(uint8_t(x.c)));
                });
                if (!found.isEmpty())
                    return found;
                continue;
            }
            const RowRecord *x = part.queue == RowPart::Eager ? nullptr : feedData->record(part.record);
            if (!x)
                continue;
            if (part.queue == uint8_t(RowQueueId::TransferEndValue) && x->kind == RecordKind::TransferEnd)
                return QString::fromLatin1(rowformat::transferResultText(x->f1, x->f2));
            if (part.queue == uint8_t(RowQueueId::TransactionValue) && x->kind == RecordKind::Packet
                && uint8_t(x->c >> 8) == uint8_t(PacketKind::Handshake)
                && (rowformat::queuesOf(*x) >> int(RowQueueId::TransactionValue) & 1))
                return QString::fromLatin1(rowformat::handshakeResultText(uint8_t(x->c)));
        }
        return QString();
    default:
        return QVariant();
    }
}

void CustomTreeModel::dropFormattedTables()
{
    cache.clear();
    cacheOrder.clear();
}

size_t CustomTreeModel::bytesHeld() const
{
    size_t n = parts.capacity() * sizeof(Part) + eagerRows.capacity() * sizeof(CellRow)
               + packetMarks.capacity() * sizeof(uint32_t);
    n += listPool.capacity() * sizeof(uint32_t) + listHeads.capacity() * sizeof(ListHead);
    for (const auto &free : freeBlocks)
        n += free.capacity() * sizeof(uint32_t);
    for (int l = 0; l < 3; ++l)
        n += firstParts[l].capacity() * sizeof(uint32_t) + parents[l].capacity() * sizeof(uint32_t)
             + children[l].capacity() * sizeof(Children);
    return n;
}

// ---- changes ----

void CustomTreeModel::beginChange()
{
    for (int l = 0; l < 3; ++l)
        oldCount[l] = nodeCount(l);
    touched.clear();
}

void CustomTreeModel::endChange()
{
    // Each old node that got children, then the top level: each insertion is announced while
    // the views still see the count before it. Rows under a top-level item the filter hides
    // are not seen.
    for (const quint64 id : gatedOrder) {
        const auto it = gated.find(id);
        const int level = int(id >> 32);
        const uint32_t node = uint32_t(id & 0xFFFFFFFFu);
        const uint32_t from = it->second, to = children[level][node].count;
        const uint32_t top = level == 0 ? node : parents[1][node];
        if (to > from && (!rowFilter || shownRowOf(top) >= 0)) {
            beginInsertRows(indexOf(level, node), int(from), int(to) - 1);
            gated.erase(it);
            endInsertRows();
        } else {
            gated.erase(it);
        }
    }
    gatedOrder.clear();
    gated.clear();
    if (rowFilter) {
        visibleTop = nodeCount(0);  // the filter's own steps show them
    } else if (nodeCount(0) > visibleTop) {
        beginInsertRows(QModelIndex(), int(visibleTop), int(nodeCount(0)) - 1);
        visibleTop = nodeCount(0);
        endInsertRows();
    }
    for (const auto &t : touched) {
        if (rowFilter && shownRowOf(t.first == 0 ? t.second : parents[1][t.second]) < 0)
            continue;
        const QModelIndex i = indexOf(t.first, t.second);
        emit dataChanged(i, i);
    }
    touched.clear();
}

bool CustomTreeModel::extensible(int level, uint32_t node, uint32_t &last)
{
    const auto it = overrides.find(idOf(level, node));
    if (it == overrides.end())
        return true;
    if (!it.value().isValid() || !it.value().canConvert<CellTable>()) {
        qCDebug(lcTrace, "Invalid or incompatible data type");
        return false;
    }
    // A table set from outside becomes the node's lines.
    const CellTable table = it.value().value<CellTable>();
    overrides.erase(it);
    uint32_t &first = firstParts[level][node];
    first = last = kNone;
    for (const CellRow &row : table) {
        const RowPart part = {eagerLine(row, -1), RowPart::Eager, 1};
        addParts(first, last, &part, 1);
    }
    return true;
}

bool CustomTreeModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || role != ModelRole::Table)
        return false;
    overrides.insert(index.internalId(), value);
    cache.remove(index.internalId());
    emit dataChanged(index, index);
    return true;
}

void CustomTreeModel::changed(int level, uint32_t node)
{
    cache.remove(idOf(level, node));
    if (node < oldCount[level])
        touched.emplace_back(level, node);
}

uint32_t CustomTreeModel::nextPart(uint32_t p) const
{
    const uint16_t d = parts[p].next;
    if (d == 0)
        return kNone;
    if (d != kFar)
        return p + d;
    const auto it = farNext.find(p);
    return it == farNext.end() ? kNone : it->second;
}

void CustomTreeModel::addParts(uint32_t &first, uint32_t &last, const RowPart *p, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t at = uint32_t(parts.size());
        Part part;
        part.record = p[i].record;
        part.queue = p[i].queue;
        part.newRow = p[i].newRow;
        parts.push_back(part);
        if (last == kNone) {
            first = at;
        } else if (at - last < kFar) {
            parts[last].next = uint16_t(at - last);
        } else {
            parts[last].next = kFar;
            farNext[last] = at;
        }
        last = at;
    }
}

void CustomTreeModel::apply(ViewOp op, const RowPart *p, uint32_t n)
{
    switch (op) {
    case ViewOp::AppendPar: {
        uint32_t first = kNone;
        rootLast = kNone;
        addParts(first, rootLast, p, n);
        rootNode = nodeCount(0);
        firstParts[0].push_back(first);
        children[0].push_back(Children());
        return;
    }
    case ViewOp::AppendSub: {
        if (rootNode == kNone) {
            qCDebug(lcTrace, ">>>rootItem is null");
            return;
        }
        uint32_t first = kNone;
        subLast = kNone;
        addParts(first, subLast, p, n);
        const uint32_t at = nodeCount(1);
        appendChild(0, rootNode, at);
        subNode = at;
        firstParts[1].push_back(first);
        parents[1].push_back(rootNode);
        children[1].push_back(Children());
        return;
    }
    case ViewOp::AppendSubSub: {
        if (subNode == kNone) {
            qCDebug(lcTrace, ">>>subItem is null");
            return;
        }
        uint32_t first = kNone, last = kNone;
        addParts(first, last, p, n);
        const uint32_t at = nodeCount(2);
        appendChild(1, subNode, at);
        firstParts[2].push_back(first);
        parents[2].push_back(subNode);
        return;
    }
    case ViewOp::ParInfo:
    case ViewOp::ParItem:
        if (rootNode == kNone) {
            qCDebug(lcTrace, "rootItem is null");
            return;
        }
        if (!extensible(0, rootNode, rootLast))
            return;
        addParts(firstParts[0][rootNode], rootLast, p, n);
        changed(0, rootNode);
        return;
    case ViewOp::SubInfo:
    case ViewOp::SubItem:
        if (subNode == kNone) {
            if (op == ViewOp::SubInfo)
                qCDebug(lcTrace, "subItem is null");
            else
                qCDebug(lcTrace, "subItem i null");
            return;
        }
        if (!extensible(1, subNode, subLast))
            return;
        addParts(firstParts[1][subNode], subLast, p, n);
        changed(1, subNode);
        return;
    case ViewOp::Open:
    case ViewOp::Line:
    case ViewOp::Widen:
    case ViewOp::Close:
        return;  // applyKeyed
    }
}

CustomTreeModel::OpenNode *CustomTreeModel::findOpen(uint32_t key)
{
    // Open blocks are few, and the newest is the one most rows go to.
    for (auto it = openNodes.rbegin(); it != openNodes.rend(); ++it)
        if (it->key == key)
            return &*it;
    return nullptr;
}

void CustomTreeModel::applyKeyed(const ViewOpEntry &e, const RowPart *p, uint32_t n)
{
    if (e.op == ViewOp::Open) {
        int level = 0;
        uint32_t parentNode = kNone;
        // A parent that is gone (the views were cleared meanwhile) leaves the block at the top.
        if (e.parent != kNoKey) {
            if (const OpenNode *parent = findOpen(e.parent)) {
                if (parent->level < 2) {
                    level = parent->level + 1;
                    parentNode = parent->node;
                }
            }
        }
        uint32_t first = kNone, last = kNone;
        // A block never named again takes no more parts: a packet's is its record alone.
        const uint32_t leaf = e.key == kNoKey ? packetBlockOf(p, n) : kNone;
        if (leaf != kNone)
            first = kLeaf | leaf;
        else
            addParts(first, last, p, n);
        const uint32_t at = nodeCount(level);
        firstParts[level].push_back(first);
        if (level < 2)
            children[level].push_back(Children());
        if (level > 0) {
            parents[level].push_back(parentNode);
            appendChild(level - 1, parentNode, at);
        }
        if (e.key != kNoKey)
            openNodes.push_back(OpenNode{e.key, level, at, last});
        return;
    }
    OpenNode *o = findOpen(e.key);
    if (!o)
        return;
    if (e.op == ViewOp::Close) {
        *o = openNodes.back();
        openNodes.pop_back();
        return;
    }
    if (extensible(o->level, o->node, o->last)) {
        // A closing line whose value rows are those of the packet blocks below: one part.
        uint32_t k = 0;
        while (k < n && p[k].queue != uint8_t(RowQueueId::TransactionValue))
            ++k;
        if (e.close && k > 0 && k < n && valuesOfChildren(o->level, o->node, p + k, n - k)) {
            addParts(firstParts[o->level][o->node], o->last, p, k);
            const RowPart values = {0, kChildValues, p[k].newRow};
            addParts(firstParts[o->level][o->node], o->last, &values, 1);
        } else {
            addParts(firstParts[o->level][o->node], o->last, p, n);
        }
        changed(o->level, o->node);
    }
    if (e.close) {
        *o = openNodes.back();
        openNodes.pop_back();
    }
}

void CustomTreeModel::applyBatch(const RowBatch &b, ViewId view)
{
    std::vector<uint32_t> ops;
    for (uint32_t i = 0; i < uint32_t(b.ops.size()); ++i)
        if (b.ops[i].view == view)
            ops.push_back(i);
    applyBatch(b, view, ops);
}

void CustomTreeModel::applyBatch(const RowBatch &b, ViewId view, const std::vector<uint32_t> &ops)
{
    if (packetView && !packetMode && nodeCount(0) == 0)
        packetMode = true;
    if (packetMode) {
        beginChange();
        addPacketRows(b);
        endChange();
        return;
    }
    beginChange();
    const uint32_t eagerBase = uint32_t(eagerRows.size());
    const uint32_t offset = feedData->offset;
    bool eagerTaken = false;
    std::vector<RowPart> local;
    for (const uint32_t i : ops) {
        const ViewOpEntry &e = b.ops[i];
        const RowPart *p = b.parts.data() + e.partBegin;
        // Only the parse view's blocks are made of eager lines.
        bool hasEager = false;
        if (view == ViewId::Parse)
            for (uint32_t k = 0; k < e.partCount; ++k)
                hasEager |= p[k].queue == RowPart::Eager;
        if (hasEager && !eagerTaken) {
            eagerRows.insert(eagerRows.end(), b.eagerRows.begin(), b.eagerRows.end());
            eagerFirstPacket.insert(eagerFirstPacket.end(), b.eagerFirstPacket.begin(),
                                    b.eagerFirstPacket.end());
            eagerTaken = true;
        }
        if (hasEager || offset != 0) {
            // Eager lines are numbered in the model, records in the feed.
            local.assign(p, p + e.partCount);
            for (RowPart &part : local)
                part.record += part.queue == RowPart::Eager ? eagerBase : offset;
            p = local.data();
        }
        if (e.op >= ViewOp::Open) {
            ViewOpEntry keyed = e;
            if (offset != 0) {
                if (keyed.key != kNoKey)
                    keyed.key += offset;
                if (keyed.parent != kNoKey)
                    keyed.parent += offset;
            }
            applyKeyed(keyed, p, e.partCount);
        } else {
            apply(e.op, p, e.partCount);
        }
    }
    endChange();
}

uint32_t CustomTreeModel::eagerLine(const CellRow &row, int firstPacket)
{
    eagerRows.push_back(row);
    eagerFirstPacket.push_back(firstPacket);
    return uint32_t(eagerRows.size() - 1);
}

namespace {

RowPart eagerPart(uint32_t line, bool newRow)
{
    RowPart p;
    p.record = line;
    p.queue = RowPart::Eager;
    p.newRow = newRow ? 1 : 0;
    return p;
}

} // namespace

#define BUSLENS_TABLE_SLOT(fn, op) \
    void CustomTreeModel::fn(const QString &, const CellTable &tableData) \
    { \
        if (packetMode && packetCount == 0) \
            packetMode = false; \
        if (packetMode) \
            return; \
        std::vector<RowPart> p; \
        for (const CellRow &row : tableData) \
            p.push_back(eagerPart(eagerLine(row, -1), true)); \
        beginChange(); \
        apply(op, p.data(), uint32_t(p.size())); \
        endChange(); \
    }
#define BUSLENS_ROW_SLOT(fn, op, newRow) \
    void CustomTreeModel::fn(const CellRow &row) \
    { \
        if (packetMode && packetCount == 0) \
            packetMode = false; \
        if (packetMode) \
            return; \
        const RowPart p = eagerPart(eagerLine(row, -1), newRow); \
        beginChange(); \
        apply(op, &p, 1); \
        endChange(); \
    }

BUSLENS_TABLE_SLOT(appendRowPar, ViewOp::AppendPar)
BUSLENS_TABLE_SLOT(appendRowSub, ViewOp::AppendSub)
BUSLENS_TABLE_SLOT(appendRowSubSub, ViewOp::AppendSubSub)
BUSLENS_ROW_SLOT(appendRowParInfo, ViewOp::ParInfo, false)
BUSLENS_ROW_SLOT(appendRowParItem, ViewOp::ParItem, true)
BUSLENS_ROW_SLOT(appendRowSubInfo, ViewOp::SubInfo, false)
BUSLENS_ROW_SLOT(appendRowSubItem, ViewOp::SubItem, true)

#undef BUSLENS_TABLE_SLOT
#undef BUSLENS_ROW_SLOT

void CustomTreeModel::clearAll()
{
    beginResetModel();
    for (int l = 0; l < 3; ++l) {
        freeInBackground(firstParts[l]);
        freeInBackground(parents[l]);
        freeInBackground(children[l]);
    }
    freeInBackground(parts);
    freeInBackground(packetMarks);
    packetCount = 0;
    packetMode = false;
    cursorRow = kNone;
    std::unordered_map<uint32_t, uint32_t>().swap(farNext);
    freeInBackground(listPool);
    freeInBackground(listHeads);
    for (auto &free : freeBlocks)
        std::vector<uint32_t>().swap(free);
    openNodes.clear();
    gated.clear();
    gatedOrder.clear();
    std::vector<CellRow>().swap(eagerRows);
    std::vector<int>().swap(eagerFirstPacket);
    headers.clear();
    rootNode = subNode = kNone;
    rootLast = subLast = kNone;
    visibleTop = 0;
    freeInBackground(shownTop);
    std::vector<uint32_t>().swap(heldTop);
    filterNext = 0;
    cache.clear();
    cacheOrder.clear();
    overrides.clear();
    endResetModel();
}

// ---- the display filter ----

void CustomTreeModel::setRowFilter(const FilterMatcher *matcher)
{
    beginResetModel();
    rowFilter = matcher;
    freeInBackground(shownTop);
    std::vector<uint32_t>().swap(heldTop);
    filterNext = 0;
    cache.clear();
    cacheOrder.clear();
    endResetModel();
}

int CustomTreeModel::shownRowOf(uint32_t node) const
{
    size_t low = 0, high = shownTop.size();
    while (low < high) {
        const size_t mid = (low + high) / 2;
        if (shownTop[mid] < node)
            low = mid + 1;
        else
            high = mid;
    }
    return low < shownTop.size() && shownTop[low] == node ? int(low) : -1;
}

CustomTreeModel::Shown CustomTreeModel::decideRow(uint32_t node) const
{
    // Every packet of a view has a block of its own whose first part is its packet record:
    // the first parts of the item and of the blocks below it hold all its packets.
    const uint32_t decided = rowFilter->decidedBelow();
    if (packetMode) {
        // The last row stays open until the capture is complete, as a block that may grow.
        const uint32_t id = packetRecord(node);
        if (id != kNone && rowFilter->matches(id))
            return Shown::Yes;
        const bool open = (node + 1 == packetCount && !rowFilter->finished()) || (id != kNone && id >= decided);
        return open ? Shown::Undecided : Shown::No;
    }
    // A block that may still grow: the last top-level one, or one with an open keyed block.
    bool open = node == rootNode;
    for (const OpenNode &o : openNodes) {
        uint32_t top = o.node;
        for (int l = o.level; l > 0; --l)
            top = parents[l][top];
        open = open || top == node;
    }
    open = open && !rowFilter->finished();
    auto look = [&](uint32_t first) {
        const uint32_t record = recordOfFirst(first);
        if (record == kNone)
            return false;
        if (rowFilter->matches(record))
            return true;
        open = open || record >= decided;
        return false;
    };
    if (look(firstParts[0][node]))
        return Shown::Yes;
    const uint32_t subs = children[0][node].count;
    for (uint32_t i = 0; i < subs; ++i) {
        const uint32_t s = childAt(0, node, i);
        if (look(firstParts[1][s]))
            return Shown::Yes;
        const uint32_t leaves = children[1][s].count;
        for (uint32_t j = 0; j < leaves; ++j) {
            if (look(firstParts[2][childAt(1, s, j)]))
                return Shown::Yes;
        }
    }
    return open ? Shown::Undecided : Shown::No;
}

bool CustomTreeModel::showFiltered(uint32_t budget, bool hold)
{
    if (!rowFilter)
        return true;
    const uint32_t count = nodeCount(0);
    bool blocked = false;
    for (; filterNext < count && budget > 0; --budget) {
        const Shown s = decideRow(filterNext);
        if (s == Shown::Undecided) {
            blocked = true;
            break;
        }
        if (s == Shown::Yes)
            heldTop.push_back(filterNext);
        ++filterNext;
    }
    if (!hold)
        showHeld();
    return blocked || filterNext == count;
}

void CustomTreeModel::showHeld()
{
    if (heldTop.empty())
        return;
    const int from = int(shownTop.size());
    beginInsertRows(QModelIndex(), from, from + int(heldTop.size()) - 1);
    shownTop.append(heldTop.data(), heldTop.data() + heldTop.size());
    endInsertRows();
    std::vector<uint32_t>().swap(heldTop);
}

// ---- the feed ----

RowFeed::RowFeed(CustomTreeModel *package, CustomTreeModel *transfers, CustomTreeModel *parse,
                 QObject *parent)
    : QObject(parent), views{package, transfers, parse}, data(std::make_shared<RowFeedData>())
{
    registerRowBatchMetaType();
    package->setPacketRows();
    for (CustomTreeModel *m : views)
        m->setFeed(data);
    filterTimer = new QTimer(this);
    filterTimer->setSingleShot(true);
    filterTimer->setInterval(0);
    connect(filterTimer, &QTimer::timeout, this, [this] {
        // About a frame's time a step, so that the window stays responsive.
        if (!filterStep(15 * 1000 * 1000))
            filterTimer->start();
        else
            emit filterDone();
    });
}

void RowFeed::clear()
{
    data->reset();
    restartFilter();
}

// ---- display filter ----

void RowFeed::setDisplayFilter(std::shared_ptr<const displayfilter::Program> p)
{
    program = std::move(p);
    restartFilter();
}

void RowFeed::setEndpointClasses(FilterMatcher::ClassOf classOf)
{
    endpointClasses = std::move(classOf);
    if (matcher)
        matcher->setClassOf(endpointClasses);
}

void RowFeed::restartFilter()
{
    settlePending = false;
    if (!program) {
        if (matcher) {
            views[0]->setRowFilter(nullptr);
            views[1]->setRowFilter(nullptr);
            matcher.reset();
            filterTimer->stop();
            emit filterDone();
        }
        return;
    }
    auto fresh = std::make_unique<FilterMatcher>(program, data->base);
    fresh->setClassOf(endpointClasses);
    views[0]->setRowFilter(fresh.get());
    views[1]->setRowFilter(fresh.get());
    matcher = std::move(fresh);
    scheduleFilter();
}

void RowFeed::scheduleFilter()
{
    if (matcher && !filterTimer->isActive())
        filterTimer->start();
}

bool RowFeed::filterIdle() const
{
    return !matcher || !filterTimer->isActive();
}

void RowFeed::settleFilter()
{
    settlePending = true;
    scheduleFilter();
}

bool RowFeed::filterStep(qint64 budgetNs)
{
    if (!matcher)
        return true;
    QElapsedTimer clock;
    clock.start();
    const uint32_t end = data->base + uint32_t(data->records.size());
    if (matcher->nextRecord() < data->base || matcher->nextRecord() > end) {
        // The records were dropped (a new feed): start over on the ones held.
        restartFilter();
        return false;
    }
    constexpr uint32_t kSlice = 16384;
    auto sourceOf = [this](uint32_t id) { return rowformat::Source{data->storeOf(id), data->side.get()}; };
    auto run = [this, &sourceOf](FilterMatcher &m, uint32_t to) {
        for (uint32_t id = m.nextRecord(); id < to; ++id)
            m.add(data->records[id - data->base], sourceOf(id));
    };
    // A long run is split at clean starts into segments decided side by side, each by a matcher
    // of its own; the records and stores do not change meanwhile (this thread does not return).
    const unsigned threads = std::min(6u, std::max(1u, std::thread::hardware_concurrency()) - 1);
    const uint32_t kSegment = filterSegment;
    while (matcher->splittable() && threads > 0 && end - matcher->nextRecord() > 2 * kSegment) {
        std::vector<uint32_t> starts;
        uint32_t at = matcher->nextRecord() + kSegment;
        while (starts.size() < threads && at + kSegment / 2 < end) {
            displayfilter::Kind previous = displayfilter::Kind::None, kind;
            uint32_t id = at;
            for (; id < end; ++id) {
                if (FilterMatcher::cleanStart(data->records[id - data->base], sourceOf(id), previous, kind))
                    break;
                if (kind != displayfilter::Kind::None)
                    previous = kind;
            }
            if (id >= end)
                break;
            starts.push_back(id);
            at = id + kSegment;
        }
        if (starts.empty())
            break;
        std::vector<std::unique_ptr<FilterMatcher>> segments;
        std::vector<std::thread> workers;
        for (size_t i = 0; i < starts.size(); ++i) {
            const uint32_t to = i + 1 < starts.size() ? starts[i + 1] : std::min(end, starts[i] + kSegment);
            segments.push_back(std::make_unique<FilterMatcher>(program, starts[i]));
            FilterMatcher *m = segments.back().get();
            const bool lastOne = i + 1 == starts.size();
            workers.emplace_back([m, to, lastOne, &run] {
                run(*m, to);
                if (!lastOne)
                    m->endSegment();
            });
        }
        run(*matcher, starts[0]);
        for (std::thread &w : workers)
            w.join();
        for (size_t i = 0; i < segments.size(); ++i)
            matcher->absorb(*segments[i], i + 1 == segments.size());
        if (clock.nsecsElapsed() > budgetNs)
            return false;
    }
    while (matcher->nextRecord() < end) {
        const uint32_t stop = std::min(end, matcher->nextRecord() + kSlice);
        for (uint32_t id = matcher->nextRecord(); id < stop; ++id)
            matcher->add(data->records[id - data->base], rowformat::Source{data->storeOf(id), data->side.get()});
        if (clock.nsecsElapsed() > budgetNs)
            return false;
    }
    if (settlePending) {
        settlePending = false;
        matcher->finish();
    }
    // A run that takes more than one step shows its rows when it has caught up; the rows of
    // one step (a live capture's) are shown at once.
    constexpr uint32_t kRows = 65536;
    for (int v = 0; v < 2; ++v) {
        while (!views[v]->showFiltered(kRows, true)) {
            if (clock.nsecsElapsed() > budgetNs)
                return false;
        }
    }
    views[0]->showHeld();
    views[1]->showHeld();
    return true;
}

void RowFeed::apply(const RowBatchPtr &batch)
{
    if (!batch)
        return;
    const RowBatch &b = *batch;
    if (b.feed != data->feed) {
        // A new decoder numbers its records from 0. While blocks of the old one are still
        // shown, its records stay and the new ones are numbered after them.
        bool empty = true;
        for (CustomTreeModel *m : views)
            empty = empty && m->rowCount() == 0;
        data->feed = b.feed;
        if (empty) {
            data->offset = 0;
            data->base = b.firstRecord;
            data->records.clear();
            data->stores.clear();
            restartFilter();
        } else {
            data->offset = data->base + uint32_t(data->records.size());
        }
    }
    data->side = b.side;
    const uint32_t first = data->offset + b.firstRecord;
    const uint32_t next = data->base + uint32_t(data->records.size());
    if (first >= next) {
        // Records of batches dropped on their way (a Clear) format as nothing.
        RowRecord gone;
        gone.a = kNoPosition;
        data->records.resize(first - data->base, gone);
        if (!b.records.empty() && (data->stores.empty() || data->stores.back().second != b.store))
            data->stores.emplace_back(first, b.store);
        data->records.append(b.records.data(), b.records.data() + b.records.size());
    }
    // One pass sorts the operations by view.
    std::vector<uint32_t> ops[int(ViewId::Count)];
    for (uint32_t i = 0; i < uint32_t(b.ops.size()); ++i)
        ops[int(b.ops[i].view)].push_back(i);
    for (int v = 0; v < int(ViewId::Count); ++v)
        views[v]->applyBatch(b, ViewId(v), ops[v]);
    if (matcher) {
        // The end of a replay is the end of the capture shown.
        if (b.replayTotal > 0 && b.replayDone == b.replayTotal)
            settlePending = true;
        scheduleFilter();
    }
    if (b.replayTotal > 0)
        emit progress(b.replayDone, b.replayTotal);
}

void registerRowBatchMetaType()
{
    qRegisterMetaType<RowBatchPtr>("RowBatchPtr");
}
