// The timeline collector: groups of decoded packets into the summary, under one lock.
#include "timelinecollector.h"

TimelineCollector::TimelineCollector()
{
    pending.reserve(kGroup);
}

TimelineCollector::~TimelineCollector() = default;

void TimelineCollector::setChanged(std::function<void()> f)
{
    changed = std::move(f);
}

void TimelineCollector::packetsDecoded(const PacketFacts* facts, size_t count, const PacketStore* store)
{
    if (count == 0)
        return;
    // A group holds the packets of one store and one epoch.
    if (!pending.empty() && store != pendingStore)
        publish(true);
    if (pending.empty()) {
        pendingStore = store;
        pendingEpoch = epochSeen.load(std::memory_order_acquire);
    }
    pending.insert(pending.end(), facts, facts + count);
    if (pending.size() >= kGroup)
        publish(pending.size() >= 16 * kGroup);
}

void TimelineCollector::workerIdle()
{
    if (!pending.empty())
        publish(true);
}

void TimelineCollector::publish(bool wait)
{
    std::unique_lock<std::mutex> lock(mtx, std::defer_lock);
    if (wait)
        lock.lock();
    else if (!lock.try_lock())
        return;  // a read holds it: the next group takes these along
    if (pendingEpoch == epoch) {
        // Packets of another store than the summary's: the capture was cleared or replaced.
        if (pendingStore != summaryStore) {
            summary.clear();
            summaryStore = pendingStore;
        }
        summary.add(pending.data(), pending.size());
        changes.fetch_add(1, std::memory_order_release);
    }
    lock.unlock();
    pending.clear();
    if (changed && !notified.exchange(true))
        changed();
}

void TimelineCollector::decoderReplaced()
{
    clear();
}

void TimelineCollector::clear()
{
    {
        std::lock_guard<std::mutex> lock(mtx);
        summary.clear();
        summaryStore = nullptr;
        ++epoch;
        epochSeen.store(epoch, std::memory_order_release);
    }
    changes.fetch_add(1, std::memory_order_release);
}

bool TimelineCollector::describes(const PacketStore* store) const
{
    std::lock_guard<std::mutex> lock(mtx);
    return summaryStore == store && !summary.empty();
}
