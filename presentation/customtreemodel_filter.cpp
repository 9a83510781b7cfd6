// The display filter over the model's top-level rows.
#include "customtreemodel.h"

#include "displayfiltermatch.h"
#include "modelmemory.h"

#include <algorithm>

using modelmemory::freeInBackground;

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
