// The display filter's steps over the feed's records: the matcher walks them (in segments on
// threads when they are many), then the packet and transfers views take what it decided.
#include "customtreemodel.h"

#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <thread>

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
    if (!walkFilter(clock, budgetNs))
        return false;
    if (settlePending) {
        settlePending = false;
        matcher->finish();
    }
    // A run that takes more than one step shows its rows when it has caught up; the rows of
    // one step (a live capture's) are shown at once.
    constexpr uint32_t kRows = 1u << 20;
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

void RowFeed::feedMatcher(FilterMatcher& m, uint32_t to, bool follow) const
{
    constexpr uint32_t kChunk = uint32_t(ChunkedVector<RowRecord>::kChunk);
    const rowformat::Source none{nullptr, data->side.get()};
    while (m.nextRecord() < to) {
        const uint32_t id = m.nextRecord();
        const uint32_t at = id - data->base;
        // A run ends with its chunk of records and where the next store starts.
        uint32_t stop = std::min(to, id - (at & (kChunk - 1)) + kChunk);
        rowformat::Source src = none;
        for (const auto& s : data->stores) {
            if (s.first > id) {
                stop = std::min(stop, s.first);
                break;
            }
            src.store = s.second.get();
        }
        if (follow)
            m.followTransfers(&data->records[at], stop - id, src);
        else
            m.addRange(&data->records[at], stop - id, src);
    }
}

bool RowFeed::walkFilter(const QElapsedTimer& clock, qint64 budgetNs)
{
    const uint32_t end = data->base + uint32_t(data->records.size());
    const unsigned threads = filterThreads();
    // A long run is split at clean starts into segments decided side by side, each by a
    // matcher of its own; the records and stores do not change meanwhile (this thread does
    // not return until they are done).
    while (threads > 0 && end - matcher->nextRecord() > 2 * filterSegment) {
        // Rounds sized to about a step's time, each with a segment a thread at least.
        size_t wanted = size_t(threads + 1) * 4;
        if (roundNsPerRecord > 0)
            wanted =
                std::clamp(size_t(double(budgetNs) / (roundNsPerRecord * filterSegment)), size_t(threads + 1), wanted);
        QElapsedTimer round;
        round.start();
        const uint32_t from = matcher->nextRecord();
        if (!walkSegments(end, threads, wanted))
            break;
        roundNsPerRecord = double(round.nsecsElapsed()) / double(matcher->nextRecord() - from);
        if (clock.nsecsElapsed() > budgetNs)
            return false;
    }
    constexpr uint32_t kSlice = 16384;
    while (matcher->nextRecord() < end) {
        feedMatcher(*matcher, std::min(end, matcher->nextRecord() + kSlice));
        if (clock.nsecsElapsed() > budgetNs)
            return false;
    }
    return true;
}

bool RowFeed::walkSegments(uint32_t end, unsigned threads, size_t wanted)
{
    // A round of a few segments a thread, taken in turn, so that a thread the machine holds
    // back delays the round by one segment at most.
    const uint32_t segment = filterSegment;
    std::vector<uint32_t> starts;
    uint32_t at = matcher->nextRecord() + segment;
    while (starts.size() < wanted && at + segment / 2 < end) {
        FilterMatcher::StartScan scan;
        uint32_t id = at;
        while (id < end && !matcher->cleanStart(data->records[id - data->base],
                                                rowformat::Source{data->storeOf(id), data->side.get()}, scan))
            ++id;
        if (id >= end)
            break;
        starts.push_back(id);
        at = id + segment;
    }
    if (starts.empty())
        return false;
    std::vector<std::unique_ptr<FilterMatcher>> segments;
    for (const uint32_t s : starts) {
        segments.push_back(std::make_unique<FilterMatcher>(program, s));
        segments.back()->setClassOf(endpointClasses);
    }
    if (matcher->followsTransfers()) {
        // The transfers open at each segment's start, from a scout over the transfer records.
        FilterMatcher scout(program, matcher->nextRecord());
        scout.takeTransfers(*matcher);
        for (size_t i = 0; i < starts.size(); ++i) {
            feedMatcher(scout, starts[i], true);
            segments[i]->takeTransfers(scout);
        }
    }
    std::atomic<size_t> nextSegment{0};
    auto work = [&] {
        for (size_t i; (i = nextSegment.fetch_add(1)) < segments.size();) {
            const bool lastOne = i + 1 == segments.size();
            feedMatcher(*segments[i], lastOne ? std::min(end, starts[i] + segment) : starts[i + 1]);
            if (!lastOne)
                segments[i]->endSegment();
        }
    };
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < std::min<size_t>(threads, segments.size()); ++t)
        workers.emplace_back(work);
    feedMatcher(*matcher, starts[0]);
    work();
    for (std::thread& w : workers)
        w.join();
    for (size_t i = 0; i < segments.size(); ++i)
        matcher->absorb(*segments[i], i + 1 == segments.size());
    return true;
}
