// The display filter over the model's top-level rows.
#include "customtreemodel.h"

#include "displayfiltermatch.h"
#include "modelmemory.h"

#include <algorithm>
#include <thread>

using modelmemory::freeInBackground;

unsigned filterThreads()
{
    // The window's thread decides a share too; leave a core to the rest of the process.
    return std::min(6u, std::max(1u, std::thread::hardware_concurrency()) - 1);
}

// ---- the display filter ----

void CustomTreeModel::setRowFilter(const FilterMatcher* matcher)
{
    const FeedGate::Write hold(feedData->gate);
    beginResetModel();
    rowFilter = matcher;
    freeInBackground(shownTop);
    std::vector<uint32_t>().swap(heldTop);
    filterNext = 0;
    matchedNext = 0;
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
    for (const OpenNode& o : openNodes) {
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

bool CustomTreeModel::rowsFollowFilter() const
{
    // The matcher numbers packet rows from the first record it walked, as this view does
    // unless its rows began elsewhere.
    if (!packetMode)
        return false;
    if (rowFilter->rowsSeen() == 0 || packetCount == 0)
        return true;
    return packetMarks[0] == rowFilter->firstRowRecord();
}

void CustomTreeModel::showMatchedRows()
{
    const std::vector<uint32_t>& rows = rowFilter->matchedRows();
    uint32_t limit = std::min(packetCount, rowFilter->decidedRows());
    const size_t from = matchedNext;
    while (matchedNext < rows.size() && rows[matchedNext] < limit)
        heldTop.push_back(rows[matchedNext++]);
    // The last row stays open until the capture is complete, as a block that may grow,
    // unless it matched.
    const bool lastMatched = matchedNext > from && heldTop.back() + 1 == packetCount;
    if (limit == packetCount && packetCount > 0 && !rowFilter->finished() && !lastMatched)
        --limit;
    filterNext = std::max(filterNext, limit);
}

bool CustomTreeModel::decideRows(uint32_t budget)
{
    const uint32_t count = nodeCount(0);
    const uint32_t to = filterNext + std::min(budget, count - filterNext);
    // Decisions are read-only: many are made on threads, then taken in order up to the first
    // node not decided yet.
    std::vector<Shown> shown(to - filterNext);
    // (Packet rows are found from a cursor of the model's own: one thread.)
    const unsigned threads = !packetMode && shown.size() > 65536 ? filterThreads() : 0;
    const uint32_t share = uint32_t(shown.size() / (threads + 1)) + 1;
    auto decide = [&](uint32_t from) {
        const uint32_t stop = std::min(to, from + share);
        for (uint32_t n = from; n < stop; ++n)
            shown[n - filterNext] = decideRow(n);
    };
    std::vector<std::thread> workers;
    for (unsigned t = 1; t <= threads; ++t)
        workers.emplace_back(decide, filterNext + t * share);
    decide(filterNext);
    for (std::thread& w : workers)
        w.join();
    for (const Shown s : shown) {
        if (s == Shown::Undecided)
            return true;
        if (s == Shown::Yes)
            heldTop.push_back(filterNext);
        ++filterNext;
    }
    return filterNext == count;
}

bool CustomTreeModel::showFiltered(uint32_t budget, bool hold)
{
    const FeedGate::Write gateHeld(feedData->gate);
    if (!rowFilter)
        return true;
    bool caughtUp = true;
    if (rowsFollowFilter())
        showMatchedRows();
    else
        caughtUp = decideRows(budget);
    if (!hold)
        showHeld();
    return caughtUp;
}

void CustomTreeModel::showHeld()
{
    const FeedGate::Write hold(feedData->gate);
    if (heldTop.empty())
        return;
    const int from = int(shownTop.size());
    beginInsertRows(QModelIndex(), from, from + int(heldTop.size()) - 1);
    shownTop.append(heldTop.data(), heldTop.data() + heldTop.size());
    endInsertRows();
    std::vector<uint32_t>().swap(heldTop);
}
