// The row feed: the worker's batches into the three views, and the display filter's runs.
#include "customtreemodel.h"

#include "displayfiltermatch.h"
#include "modelmemory.h"

#include <QTimer>

#include <algorithm>
#include <thread>

using modelmemory::freeInBackground;

// ---- feed data ----

const PacketStore* RowFeedData::storeOf(uint32_t id) const
{
    const PacketStore* found = nullptr;
    for (const auto& s : stores) {
        if (s.first > id)
            break;
        found = s.second.get();
    }
    return found;
}

void RowFeedData::reset()
{
    const FeedGate::Write hold(gate);
    base += uint32_t(records.size());
    freeInBackground(records);
    // Nothing points into the old stores any more; a batch still on its way names its own.
    stores.clear();
}

// ---- the feed ----

RowFeed::RowFeed(CustomTreeModel* package, CustomTreeModel* transfers, CustomTreeModel* parse, QObject* parent)
    : QObject(parent), views{package, transfers, parse}, data(std::make_shared<RowFeedData>())
{
    registerRowBatchMetaType();
    package->setPacketRows();
    for (CustomTreeModel* m : views)
        m->setFeed(data);
    filterTimer = new QTimer(this);
    filterTimer->setSingleShot(true);
    filterTimer->setInterval(0);
    connect(filterTimer, &QTimer::timeout, this, [this] {
        // About a frame's time a step, so that the window stays responsive.
        if (!filterStep(filterBudget))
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

// The filter's steps are in rowfeed_filter.cpp.

void RowFeed::apply(const RowBatchPtr& batch)
{
    if (!batch)
        return;
    const RowBatch& b = *batch;
    (void)b.handedOver.load(std::memory_order_acquire);
    FeedGate::Write hold(data->gate);
    if (b.feed != data->feed) {
        // A new decoder numbers its records from 0. While blocks of the old one are still
        // shown, its records stay and the new ones are numbered after them.
        bool empty = true;
        for (CustomTreeModel* m : views)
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
    hold.release();
    if (b.replayTotal > 0)
        emit progress(b.replayDone, b.replayTotal);
}

void registerRowBatchMetaType()
{
    qRegisterMetaType<RowBatchPtr>("RowBatchPtr");
}
