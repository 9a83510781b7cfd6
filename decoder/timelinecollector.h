// Builds the timeline's summary from the worker's decoded packets and lends it to the window.
#pragma once

#include "packetfacts.h"
#include "timelinesummary.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// The worker adds packets in groups (a few thousand, or whatever it has when it runs out of
// packets) under a lock that the window's reads take too; a read that holds it makes the worker
// keep its packets back for the next group instead of waiting.
class TimelineCollector : public PacketObserver
{
public:
    TimelineCollector();
    ~TimelineCollector() override;

    void packetsDecoded(const PacketFacts* facts, size_t count, const PacketStore* store) override;
    void workerIdle() override;
    void decoderReplaced() override;

    // Empties the summary now (Clear, Open); packets decoded before and not yet added are dropped.
    void clear();
    // Runs f(summary) under the lock; f must be quick (a redraw's reads).
    template <typename F>
    void read(F f) const
    {
        std::lock_guard<std::mutex> lock(mtx);
        f(static_cast<const TimelineSummary&>(summary));
    }
    // Whether the summary holds the packets of store (the window shows nothing of another's).
    bool describes(const PacketStore* store) const;
    // Changes whenever the summary does.
    uint64_t version() const { return changes.load(std::memory_order_acquire); }
    // Called on the worker thread after packets were added, once until rearm() is called: the
    // window queues a repaint there and rearms when it reads.
    void setChanged(std::function<void()> f);
    void rearm() { notified.store(false); }
    // Packets a group holds at most before it is added.
    static constexpr size_t kGroup = 4096;

private:
    void publish(bool wait);

    mutable std::mutex mtx;
    TimelineSummary summary;                    // guarded by mtx
    const PacketStore* summaryStore = nullptr;  // guarded by mtx; identity only, never read
    uint64_t epoch = 0;                         // guarded by mtx; moves on with every clear
    std::atomic<uint64_t> changes{0};
    std::atomic<bool> notified{false};
    std::function<void()> changed;  // set before packets flow

    // Worker side.
    std::vector<PacketFacts> pending;
    const PacketStore* pendingStore = nullptr;
    uint64_t pendingEpoch = 0;
    std::atomic<uint64_t> epochSeen{0};  // epoch, readable without the lock
};
