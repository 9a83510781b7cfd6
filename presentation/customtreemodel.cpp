// The packet tree model: batches of records in plain vectors, tables formatted when shown.
#include "customtreemodel.h"
#include "tracelog.h"

#include "crc.h"
#include "displayfiltermatch.h"
#include "linesink.h"
#include "modelroles.h"
#include "packetcellcache.h"

#include <QDebug>

#include <algorithm>

namespace {

// Tables kept formatted: a screenful of rows of each view and their neighbours.
constexpr int kCachedTables = 2048;

}  // namespace

// ---- the model ----

CustomTreeModel::CustomTreeModel(QObject* parent)
    : QAbstractItemModel(parent), feedData(std::make_shared<RowFeedData>()), cells(new PacketCellCache)
{
    registerCellMetaTypes();
}

CustomTreeModel::~CustomTreeModel() = default;

void CustomTreeModel::setFeed(std::shared_ptr<RowFeedData> feed)
{
    // The feed let go is kept until its gate is released: it may be the last owner, and its
    // gate must not be destroyed while held.
    const std::shared_ptr<RowFeedData> previous = feedData;
    // This lock is declared after previous and so destroyed before it: the gate is released first,
    // and only then can the last reference to the old feed go.
    const FeedGate::Write hold(previous->gate);
    feedData = std::move(feed);
    cursorRow = kNone;
}

void CustomTreeModel::setPacketRows()
{
    packetView = true;
}

// Tells whether the n parts at p are just what forChildValues would yield for this node: the same
// record ids in the same order. factOf reads a kChildValues part through that same walk, so such a
// part can stand in for the list only when this holds.
bool CustomTreeModel::valuesOfChildren(int level, uint32_t node, const RowPart* p, uint32_t n) const
{
    if (level >= 2 || n == 0)
        return false;
    // A part other than a transaction value, or one after the first that starts a new row, can't
    // be reproduced by the walk over the children, so it rules the match out.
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
    // The walk has no early exit, so k also counts values beyond n. The k < n test keeps p in
    // range, and the final k == n rejects a walk that gave too few values or too many.
    forChildValues(level, node, [&](uint32_t id, const RowRecord&) {
        same = same && k < n && p[k].record == id;
        ++k;
    });
    return same && k == n;
}

// A first value has three forms: kNone, a record id tagged with kLeaf, or an index into parts.
// kNone is tested before the tag so that it is never decoded as either of the others. An eager
// part gives kNone because its record field indexes the eager arrays, not the feed.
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
    // Under a row filter a top node's row is its place among the shown rows, and a node that is
    // filtered out has no index at all.
    if (level == 0) {
        const int row = rowFilter ? shownRowOf(node) : int(node);
        return row < 0 ? QModelIndex() : createIndex(row, 0, idOf(0, node));
    }
    // In packet mode a packet has a single child that carries the packet's own node number, so the
    // row below the top is 0.
    if (packetMode)
        return createIndex(0, 0, idOf(level, node));
    return createIndex(int(rowOf(level, node)), 0, idOf(level, node));
}

// Children are stored either as a run of consecutive node numbers starting at first, or, when
// first carries kList, as a numbered list. For a run with first 10, row 2 is node 12. The row must
// be below the node's count, as it isn't checked here.
uint32_t CustomTreeModel::childAt(int level, uint32_t node, uint32_t row) const
{
    const Children& c = children[level][node];
    if (c.first & kList)
        return listAt(c.first & ~kList, row);
    return c.first + row;
}

uint32_t CustomTreeModel::rowOf(int level, uint32_t node) const
{
    const Children& c = children[level - 1][parents[level][node]];
    if (!(c.first & kList))
        return node - c.first;
    // A list holds its children in the order they were made, so in ascending order.
    const uint32_t list = c.first & ~kList;
    // Finds the first entry not below node, so node must be in the list. With children 4, 5, 9 and
    // node 9: mid 1 holds 5, so low becomes 2; mid 2 holds 9, so high becomes 2, and the row is 2.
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

// Returns the start of a block of 2^bits slots, reusing a freed block of exactly that size before
// growing the pool. A reused block still holds its old entries, so only slots below the owner's
// count mean anything.
uint32_t CustomTreeModel::allocBlock(uint32_t bits)
{
    std::vector<uint32_t>& free = freeBlocks[bits];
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
    // The block is full when count equals its size, so the list moves to one twice as large: with
    // bits 2, the fifth child moves four entries into a block of eight. Only the head changes; the
    // list number kept in the parent's first stays valid.
    if (count == 1u << listHeads[list].bits) {
        const ListHead old = listHeads[list];
        const uint32_t to = allocBlock(old.bits + 1);
        for (uint32_t i = 0; i < count; ++i)
            listPool[size_t(to) + i] = listPool[size_t(old.start) + i];
        // The old block is offered for reuse only after its entries have been copied out.
        freeBlocks[old.bits].push_back(old.start);
        listHeads[list] = ListHead{to, old.bits + 1};
    }
    listPool[size_t(listHeads[list].start) + count] = child;
}

// Children must be added in ascending node order, since rowOf searches a list by binary search.
// The parent's count is raised last, because the steps before it use the old count as the position
// of the new child.
void CustomTreeModel::appendChild(int level, uint32_t node, uint32_t child)
{
    // For a node below oldCount, the count from before its first append is kept, and later appends
    // leave that entry alone. While it is there, rowCount reports the old count, so the new
    // children stay out of reach of index().
    if (node < oldCount[level]) {
        const quint64 id = idOf(level, node);
        if (gated.emplace(id, children[level][node].count).second)
            gatedOrder.push_back(id);
    }
    Children& c = children[level][node];
    if (c.count == 0) {
        c.first = child;
    } else if (c.first & kList) {
        // A list is never turned back into a run, even if later children are consecutive.
        listAppend(c.first & ~kList, c.count, child);
    } else if (c.first + c.count != child) {
        // The child breaks the run, so the run is written out as a list. The block starts at four
        // slots and doubles until the new child fits too: a run of 10 to 13 followed by 20 needs
        // five entries, so bits becomes 3 and the block has eight slots.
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

QModelIndex CustomTreeModel::index(int row, int column, const QModelIndex& parent) const
{
    // The bound comes from rowCount, so rows held back by a gated entry or by the row filter can't
    // be indexed.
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

QModelIndex CustomTreeModel::parent(const QModelIndex& child) const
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

int CustomTreeModel::rowCount(const QModelIndex& parent) const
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
    // A gated node answers with its count from before the pending appends, although children
    // already holds the larger one.
    if (!gated.empty()) {
        const auto it = gated.find(idOf(level, node));
        if (it != gated.end())
            return int(it->second);
    }
    return int(children[level][node].count);
}

int CustomTreeModel::columnCount(const QModelIndex&) const
{
    return 1;
}

// Goes through rowCount, so a node whose first children are still gated counts as childless.
bool CustomTreeModel::hasChildren(const QModelIndex& parent) const
{
    return rowCount(parent) > 0;
}

Qt::ItemFlags CustomTreeModel::flags(const QModelIndex& index) const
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

void CustomTreeModel::setHorizontalHeaderLabels(const QStringList& labels)
{
    headers = labels;
    // The last section is clamped to 0, so an empty label list still signals the range 0 to 0
    // rather than one ending at -1.
    emit headerDataChanged(Qt::Horizontal, 0, std::max(0, int(labels.size()) - 1));
}

CellTable CustomTreeModel::tableOf(const QModelIndex& index) const
{
    if (!index.isValid())
        return CellTable();
    const quint64 key = index.internalId();
    const auto hit = cache.constFind(key);
    if (hit != cache.constEnd())
        return hit.value();

    CellTable table = formatTable(index, *cells);
    // The filter runs before the table is cached, so a hit returns the filtered table without
    // calling it again. A change in what the filter does shows only once the cached tables are
    // dropped.
    if (tableFilter)
        tableFilter(index, table);
    // Eviction goes by age of insertion, and a hit doesn't renew an entry. A key is queued only on
    // a miss, together with its insertion into the cache; with 2048 tables held, the next miss
    // removes the oldest.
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

uint32_t CustomTreeModel::firstPartOf(const QModelIndex& index) const
{
    return firstParts[levelOf(index)][nodeOf(index)];
}

QVariant CustomTreeModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return QVariant();
    switch (role) {
    case Qt::DisplayRole:
        // The delegates draw the cells; the item text itself is never painted.
        return QVariant(QString());
    case ModelRole::Table: {
        // An override is keyed by the same internal id as the cache and wins over it, bypassing
        // both the formatting and the table filter.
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
        const Part& part = parts[first];
        // An eager part has no feed record to ask, so its first packet was stored beside it under
        // the same index.
        if (part.queue == RowPart::Eager)
            return eagerFirstPacket[part.record];
        const RowRecord* r = feedData->record(part.record);
        return r ? rowformat::firstPacketOf(*r) : -1;
    }
    case ModelRole::Kind:
    case ModelRole::Address:
    case ModelRole::Endpoint:
    case ModelRole::Result:
    case ModelRole::PidKind: return factOf(index, role);
    case Qt::ToolTipRole: {
        // A packet with a wrong CRC names the check, what it expected and what it found.
        const QString error = data(index, ModelRole::Error).toString();
        return error.isEmpty() ? QVariant() : QVariant(error);
    }
    case ModelRole::Error: {
        // A packet block at the top level is a packet of the packet view.
        if (packetMode && levelOf(index) != 0)
            return QString();
        // In packet mode this is already a plain record id, while otherwise it is still a tagged
        // first value; that is why only the second case goes through recordOfFirst below.
        const uint32_t first = levelOf(index) != 0 ? kNone
                               : packetMode        ? packetRecord(nodeOf(index))
                                                   : firstPartOf(index);
        if (first == kNone)
            return QString();
        const uint32_t record = packetMode ? first : recordOfFirst(first);
        const RowRecord* r = record == kNone ? nullptr : feedData->record(record);
        if (!r || r->kind != RecordKind::Packet)
            return QString();
        // A record flagged Side has its packet in the feed's side store; the others are looked up
        // by record id. In both cases r->a is the packet's position in the chosen store.
        const bool side = r->f2 & RecordFlag::Side;
        const PacketStore* store = side ? feedData->side.get() : feedData->storeOf(record);
        if (!store)
            return QString();
        return QString::fromStdString(usbcrc::storedPacketError(*store, int64_t(r->a)));
    }
    default: return QVariant();
    }
}

QVariant CustomTreeModel::factOf(const QModelIndex& index, int role) const
{
    const int level = levelOf(index);
    const uint32_t node = nodeOf(index);
    const uint32_t first = packetMode ? kNone : firstParts[level][node];
    const uint32_t id = packetMode ? packetRecord(node) : recordOfFirst(first);
    const RowRecord* r = id == kNone ? nullptr : feedData->record(id);
    ItemKind kind = ItemKind::Other;
    if (r && r->kind == RecordKind::Packet)
        kind = packetMode && level == 1 ? ItemKind::PacketFields : ItemKind::Packet;
    else if (r && r->kind == RecordKind::TransactionStart)
        kind = ItemKind::Transaction;
    else if (r && r->kind == RecordKind::TransferStart)
        kind = ItemKind::Transfer;
    // packet and group can be true only when r was found, since kind leaves Other only in branches
    // that test r. The cases below rely on this when they dereference r.
    const bool packet = kind == ItemKind::Packet || kind == ItemKind::PacketFields;
    const bool group = kind == ItemKind::Transaction || kind == ItemKind::Transfer;
    switch (role) {
    case ModelRole::Kind: return int(kind);
    // The packet kind is the second byte of c: 0x0312 gives 3.
    case ModelRole::PidKind: return packet ? int(uint8_t(r->c >> 8)) : 0;
    case ModelRole::Address:
        if (packet)
            return PacketRecord::address(r->c);
        // A group has an address and endpoint only when kKnown is set in f2; the flag covers f3 as
        // well. Otherwise the answer is -1, which can't be mistaken for address or endpoint 0.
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
            const Part& part = parts[p];
            // This part stands for the values of the node's children, so they are walked here. The
            // walk visits them all, and the isEmpty test keeps the first handshake's text; if none
            // gives a text, the search moves on to the next part.
            if (part.queue == kChildValues) {
                QString found;
                forChildValues(level, node, [&](uint32_t, const RowRecord& x) {
                    if (found.isEmpty() && uint8_t(x.c >> 8) == uint8_t(PacketKind::Handshake))
                        found = QString::fromLatin1(rowformat::handshakeResultText(uint8_t(x.c)));
                });
                if (!found.isEmpty())
                    return found;
                continue;
            }
            const RowRecord* x = part.queue == RowPart::Eager ? nullptr : feedData->record(part.record);
            if (!x)
                continue;
            if (part.queue == uint8_t(RowQueueId::TransferEndValue) && x->kind == RecordKind::TransferEnd)
                return QString::fromLatin1(rowformat::transferResultText(x->f1, x->f2));
            // A handshake counts only if its own queue mask has the TransactionValue bit set; the
            // shift binds tighter than the &, so that single bit is tested.
            if (part.queue == uint8_t(RowQueueId::TransactionValue) && x->kind == RecordKind::Packet &&
                uint8_t(x->c >> 8) == uint8_t(PacketKind::Handshake) &&
                (rowformat::queuesOf(*x) >> int(RowQueueId::TransactionValue) & 1))
                return QString::fromLatin1(rowformat::handshakeResultText(uint8_t(x->c)));
        }
        return QString();
    default: return QVariant();
    }
}

// The cache and its eviction order must be emptied together: keys left in the order would later
// evict tables that had been formatted anew. Overrides are kept.
void CustomTreeModel::dropFormattedTables()
{
    cache.clear();
    cacheOrder.clear();
}

// Sums capacities rather than sizes, so spare room counts as held. Formatted tables, overrides,
// gated counts and the feed are not included, nor is memory that an eager row owns outside its own
// struct.
size_t CustomTreeModel::bytesHeld() const
{
    size_t n = parts.capacity() * sizeof(Part) + eagerRows.capacity() * sizeof(CellRow) +
               packetMarks.capacity() * sizeof(uint32_t);
    n += listPool.capacity() * sizeof(uint32_t) + listHeads.capacity() * sizeof(ListHead);
    for (const auto& free : freeBlocks)
        n += free.capacity() * sizeof(uint32_t);
    for (int l = 0; l < 3; ++l)
        n += firstParts[l].capacity() * sizeof(uint32_t) + parents[l].capacity() * sizeof(uint32_t) +
             children[l].capacity() * sizeof(Children);
    return n;
}
