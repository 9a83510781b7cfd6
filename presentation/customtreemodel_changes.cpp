// Changes to the model: batches of operations, the table slots and clearing.
#include "customtreemodel.h"
#include "tracelog.h"

#include "modelmemory.h"
#include "modelroles.h"
#include "packetcellcache.h"

#include <QDebug>

#include <algorithm>

using modelmemory::freeInBackground;

// ---- changes ----

void CustomTreeModel::beginChange()
{
    // Nodes numbered below these counts existed before the change. Newer ones come into view with
    // their parent's insertion, so changed() leaves them out of touched. Pair each call with
    // endChange(), which turns what gathers in gated and touched into signals.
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
        // gatedOrder fixes the order of the announcements, as the map has none. An id must be in
        // gated and stand here only once: the lookup is used unchecked and the entry is erased
        // below.
        const auto it = gated.find(id);
        const int level = int(id >> 32);
        const uint32_t node = uint32_t(id & 0xFFFFFFFFu);
        // The new children are the rows from the old count on: with from = 2 and to = 5, rows 2 to
        // 4 are announced.
        const uint32_t from = it->second, to = children[level][node].count;
        const uint32_t top = level == 0 ? node : parents[1][node];
        if (to > from && (!rowFilter || shownRowOf(top) >= 0)) {
            beginInsertRows(indexOf(level, node), int(from), int(to) - 1);
            // The gate goes between the two calls, so that views see the old child count when the
            // insertion begins and the new one when it ends.
            gated.erase(it);
            endInsertRows();
        } else {
            // Nothing is announced under a hidden top-level item, but its gate still has to go, or
            // the item would keep reporting its old child count.
            gated.erase(it);
        }
    }
    gatedOrder.clear();
    gated.clear();
    if (rowFilter) {
        // No insertion is announced here: with a filter, new top-level nodes reach the views only
        // once they are decided and shown.
        visibleTop = nodeCount(0);  // the filter's own steps show them
    } else if (nodeCount(0) > visibleTop) {
        // With visibleTop = 10 and 13 nodes, rows 10 to 12 are announced. As with the gates, the
        // count moves on between the begin and end calls.
        beginInsertRows(QModelIndex(), int(visibleTop), int(nodeCount(0)) - 1);
        visibleTop = nodeCount(0);
        endInsertRows();
    }
    for (const auto& t : touched) {
        if (rowFilter && shownRowOf(t.first == 0 ? t.second : parents[1][t.second]) < 0)
            continue;
        const QModelIndex i = indexOf(t.first, t.second);
        emit dataChanged(i, i);
    }
    touched.clear();
}

// Whether the node can take more parts. Without a table from setData() it can. With one, the
// node's chain is rebuilt from that table first, so that new parts follow what the item shows. If
// the value is no CellTable the answer is false, and the caller drops its parts and leaves the
// value in place. Call it before addParts(), since it may replace both the first part and last.
bool CustomTreeModel::extensible(int level, uint32_t node, uint32_t& last)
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
    // The table was copied out above because erasing destroys the value that the iterator refers
    // to.
    overrides.erase(it);
    uint32_t& first = firstParts[level][node];
    // The old chain is let go; its parts stay in the pool, but the node no longer leads to them.
    // With both ends at kNone the first addParts() below starts a new chain.
    first = last = kNone;
    for (const CellRow& row : table) {
        const RowPart part = {eagerLine(row, -1), RowPart::Eager, 1};
        addParts(first, last, &part, 1);
    }
    return true;
}

bool CustomTreeModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || role != ModelRole::Table)
        return false;
    const FeedGate::Write hold(feedData->gate);
    // The internal id is the same key that idOf() builds, which is how extensible() finds this
    // value again.
    overrides.insert(index.internalId(), value);
    cache.remove(index.internalId());
    emit dataChanged(index, index);
    return true;
}

// Call after a node's parts have changed: its formatted table is dropped, and a node older than
// the current change is noted for dataChanged in endChange(). If oldCount is 4, node 3 is noted
// and node 4 is not, as its insertion already makes the views ask for it.
void CustomTreeModel::changed(int level, uint32_t node)
{
    cache.remove(idOf(level, node));
    if (node < oldCount[level])
        touched.emplace_back(level, node);
}

// Parts are only ever appended, so a following part is at least 1 away and a distance of 0 is free
// to mean the end. Part 100 with next = 3 leads to part 103; a kFar link is looked up in farNext
// by the part's own number.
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

// Parts keep the order given, and each is linked from the one before it. With n = 0 both ends stay
// as they were, so a node without parts keeps kNone as its first.
void CustomTreeModel::addParts(uint32_t& first, uint32_t& last, const RowPart* p, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t at = uint32_t(parts.size());
        Part part;
        part.record = p[i].record;
        part.queue = p[i].queue;
        part.newRow = p[i].newRow;
        parts.push_back(part);
        if (last == kNone) {
            // Only an empty chain sets first; extending an existing one leaves the node's first
            // part alone.
            first = at;
        } else if (at - last < kFar) {
            // The largest distance kept in the part is 65534, since 65535 is kFar itself. Longer
            // links arise when many parts of other nodes were added between two parts of this one.
            parts[last].next = uint16_t(at - last);
        } else {
            parts[last].next = kFar;
            farNext[last] = at;
        }
        last = at;
    }
}

// Carries out the operations that name no block: they go to the last top-level or second-level
// node. Record numbers must already be those of the model and the feed, and the caller brackets
// the call with beginChange() and endChange().
void CustomTreeModel::apply(ViewOp op, const RowPart* p, uint32_t n)
{
    switch (op) {
    case ViewOp::AppendPar: {
        uint32_t first = kNone;
        // Cleared first so that addParts() starts a chain for the new node instead of linking onto
        // the previous node's last part.
        rootLast = kNone;
        addParts(first, rootLast, p, n);
        // The count before the push is the new node's number. firstParts and children grow
        // together, because both are indexed by it.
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
        // As with rootLast above, the new node must not continue the previous one's chain.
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
        // The chain's end is not kept: no operation handled here extends a third-level node.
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
        // This has to come first: it may swap the chain for lines made from a table set by
        // setData(), and rootLast then changes with it.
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
    case ViewOp::Close: return;  // applyKeyed
    }
}

// Gives null when no open block has the key. The pointer is into openNodes, so it is good only
// until a block is opened or closed.
CustomTreeModel::OpenNode* CustomTreeModel::findOpen(uint32_t key)
{
    // Open blocks are few, and the newest is the one most rows go to.
    for (auto it = openNodes.rbegin(); it != openNodes.rend(); ++it)
        if (it->key == key)
            return &*it;
    return nullptr;
}

// Carries out the operations that name a block by key: Open adds a node, Close ends one, and Line
// and Widen share one path that appends parts, the line marks in the parts telling them apart.
// rootNode and subNode are not touched, so blocks opened here never become parents for the
// operations in apply().
void CustomTreeModel::applyKeyed(const ViewOpEntry& e, const RowPart* p, uint32_t n)
{
    if (e.op == ViewOp::Open) {
        int level = 0;
        uint32_t parentNode = kNone;
        // A parent that is gone (the views were cleared meanwhile) leaves the block at the top.
        if (e.parent != kNoKey) {
            if (const OpenNode* parent = findOpen(e.parent)) {
                // Nodes of the third level have no children array, so a block naming one as its
                // parent goes to the top level instead.
                if (parent->level < 2) {
                    level = parent->level + 1;
                    parentNode = parent->node;
                }
            }
        }
        uint32_t first = kNone, last = kNone;
        // A block never named again takes no more parts: a packet's is its record alone.
        const uint32_t leaf = e.key == kNoKey ? packetBlockOf(p, n) : kNone;
        // The record number is kept in the node itself and no part is added: record 5 is stored as
        // 0x80000005.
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
        // Only a block with a key can be found again, so only then is the end of its chain worth
        // keeping.
        if (e.key != kNoKey)
            openNodes.push_back(OpenNode{e.key, level, at, last});
        return;
    }
    OpenNode* o = findOpen(e.key);
    // Rows for a block that is not open, for instance one forgotten by clearAll(), are dropped.
    if (!o)
        return;
    if (e.op == ViewOp::Close) {
        *o = openNodes.back();
        // The last entry has taken the closed one's place, so removal shifts nothing. The list may
        // then be out of age order, which affects only how long findOpen() searches while keys are
        // distinct.
        openNodes.pop_back();
        return;
    }
    if (extensible(o->level, o->node, o->last)) {
        // A closing line whose value rows are those of the packet blocks below: one part.
        uint32_t k = 0;
        // k becomes the number of parts before the first transaction value row.
        while (k < n && p[k].queue != uint8_t(RowQueueId::TransactionValue))
            ++k;
        // Done only when closing: a closed block is no longer found as a parent, so it gains no
        // further children and the single part keeps standing for the same rows. With 5 parts of
        // which the last 3 are such values, k is 2 and the chain grows by 3 parts instead of 5.
        if (e.close && k > 0 && k < n && valuesOfChildren(o->level, o->node, p + k, n - k)) {
            addParts(firstParts[o->level][o->node], o->last, p, k);
            // The record number is unused here, as the records come from the children; the line
            // mark is that of the first value row replaced.
            const RowPart values = {0, kChildValues, p[k].newRow};
            addParts(firstParts[o->level][o->node], o->last, &values, 1);
        } else {
            addParts(firstParts[o->level][o->node], o->last, p, n);
        }
        changed(o->level, o->node);
    }
    // The block closes even when its parts were refused above.
    if (e.close) {
        *o = openNodes.back();
        openNodes.pop_back();
    }
}

void CustomTreeModel::applyBatch(const RowBatch& b, ViewId view)
{
    std::vector<uint32_t> ops;
    for (uint32_t i = 0; i < uint32_t(b.ops.size()); ++i)
        if (b.ops[i].view == view)
            ops.push_back(i);
    applyBatch(b, view, ops);
}

void CustomTreeModel::applyBatch(const RowBatch& b, ViewId view, const std::vector<uint32_t>& ops)
{
    const FeedGate::Write hold(feedData->gate);
    // The choice between packet rows and a plain tree is made when a batch meets an empty model,
    // so rows already given through the slots keep it a tree.
    if (packetView && !packetMode && nodeCount(0) == 0)
        packetMode = true;
    // Packet rows come from the batch's records; ops is not looked at.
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
        const ViewOpEntry& e = b.ops[i];
        const RowPart* p = b.parts.data() + e.partBegin;
        // Only the parse view's blocks are made of eager lines.
        bool hasEager = false;
        if (view == ViewId::Parse)
            for (uint32_t k = 0; k < e.partCount; ++k)
                hasEager |= p[k].queue == RowPart::Eager;
        if (hasEager && !eagerTaken) {
            // The batch's cell lines are copied whole, once, at the first operation that uses
            // them; a batch without such operations for this view costs nothing. Both arrays must
            // grow together, as one number indexes them.
            eagerRows.insert(eagerRows.end(), b.eagerRows.begin(), b.eagerRows.end());
            eagerFirstPacket.insert(eagerFirstPacket.end(), b.eagerFirstPacket.begin(), b.eagerFirstPacket.end());
            eagerTaken = true;
        }
        // The batch is const and also read for the other views, so renumbering works on a copy.
        // With offset 1000, record 7 becomes 1007. When nothing needs to change, the batch's parts
        // are used directly.
        if (hasEager || offset != 0) {
            // Eager lines are numbered in the model, records in the feed.
            local.assign(p, p + e.partCount);
            for (RowPart& part : local)
                part.record += part.queue == RowPart::Eager ? eagerBase : offset;
            p = local.data();
        }
        // This relies on the order of ViewOp: Open and all values after it are the keyed
        // operations, which apply() ignores.
        if (e.op >= ViewOp::Open) {
            ViewOpEntry keyed = e;
            if (offset != 0) {
                // kNoKey has to stay as it is; shifted, it would look like a real key. Key and
                // parent move by the same offset, so a block still finds its parent.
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

// Stores one line of cells and returns its number, which an Eager part carries in place of a
// record number.
uint32_t CustomTreeModel::eagerLine(const CellRow& row, int firstPacket)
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

}  // namespace

// Not a plain query: packet mode that has no rows yet is given up here, so that the cells can be
// shown as a tree.
bool CustomTreeModel::takesEagerRows()
{
    if (packetMode && packetCount == 0)
        packetMode = false;
    return !packetMode;
}

// Each slot call is a change of its own, with its own announcements. The caller holds the feed's
// gate for writing.
void CustomTreeModel::applyEager(ViewOp op, const RowPart* given, uint32_t n)
{
    beginChange();
    apply(op, given, n);
    endChange();
}

// One line is stored per table row and all of them become parts of a single new node; an empty
// table still gives a node, without parts. The mode is checked before eagerLine(), so refused rows
// leave nothing behind.
#define BUSLENS_TABLE_SLOT(fn, op)                                                                                     \
    void CustomTreeModel::fn(const QString&, const CellTable& tableData)                                               \
    {                                                                                                                  \
        const FeedGate::Write hold(feedData->gate);                                                                    \
        if (!takesEagerRows())                                                                                         \
            return;                                                                                                    \
        std::vector<RowPart> p;                                                                                        \
        for (const CellRow& row : tableData)                                                                           \
            p.push_back(eagerPart(eagerLine(row, -1), true));                                                          \
        applyEager(op, p.data(), uint32_t(p.size()));                                                                  \
    }
#define BUSLENS_ROW_SLOT(fn, op, newRow)                                                                               \
    void CustomTreeModel::fn(const CellRow& row)                                                                       \
    {                                                                                                                  \
        const FeedGate::Write hold(feedData->gate);                                                                    \
        if (!takesEagerRows())                                                                                         \
            return;                                                                                                    \
        const RowPart p = eagerPart(eagerLine(row, -1), newRow);                                                       \
        applyEager(op, &p, 1);                                                                                         \
    }

// The Info and Item slots of a level take the same path through apply(); only the new-line mark
// differs, off for Info and on for Item.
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
    // Held to the end, so that a thread reading under the gate never meets a half-cleared model.
    // The records belong to the shared feed and are not cleared here.
    const FeedGate::Write hold(feedData->gate);
    beginResetModel();
    for (int l = 0; l < 3; ++l) {
        freeInBackground(firstParts[l]);
        freeInBackground(parents[l]);
        freeInBackground(children[l]);
    }
    freeInBackground(parts);
    freeInBackground(packetMarks);
    packetCount = 0;
    // packetView stays set, so the next batch finds the model empty and turns packet mode on
    // again.
    packetMode = false;
    cursorRow = kNone;
    // Swapping with an empty container gives the memory back, which clear() need not do.
    std::unordered_map<uint32_t, uint32_t>().swap(farNext);
    freeInBackground(listPool);
    freeInBackground(listHeads);
    for (auto& free : freeBlocks)
        std::vector<uint32_t>().swap(free);
    // Batches still on their way may name these blocks: their lines are then dropped, and new
    // blocks below them open at the top level.
    openNodes.clear();
    gated.clear();
    gatedOrder.clear();
    std::vector<CellRow>().swap(eagerRows);
    std::vector<int>().swap(eagerFirstPacket);
    headers.clear();
    // Until a new top-level node is appended, operations that extend or add below the last one are
    // ignored.
    rootNode = subNode = kNone;
    rootLast = subLast = kNone;
    visibleTop = 0;
    freeInBackground(shownTop);
    std::vector<uint32_t>().swap(heldTop);
    filterNext = 0;
    // These tables are keyed by level and node number, and numbering starts again from 0, so
    // entries left here would turn up on unrelated new rows.
    cache.clear();
    cacheOrder.clear();
    overrides.clear();
    endResetModel();
}
