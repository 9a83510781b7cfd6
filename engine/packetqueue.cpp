// The worker's packet queue: the live intake and the replay range.
#include "packetqueue.h"

#include <QtGlobal>

#include <cstring>

// Checks, waiting and the append share one hold of the lock, so neither room nor allowance can go
// to another producer between the test and the append.
void PacketQueue::push(const uint8_t* bytes, uint64_t size, uint64_t timestamp)
{
    if (shut.load()) {
        droppedCount.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (size > kPacketBufferBytes) {
        if (!longWarned.exchange(true, std::memory_order_relaxed))
            qWarning("packet of %llu bytes cut to %llu bytes (further long packets are cut "
                     "without a message)",
                     static_cast<unsigned long long>(size), static_cast<unsigned long long>(kPacketBufferBytes));
        // A 5000-byte packet is queued as its first 4096 bytes, and its entry records 4096 as the
        // length.
        size = kPacketBufferBytes;
    }
    bool wake;
    {
        std::unique_lock<std::mutex> held(m);
        // Room in the queue and in the allowance, or a closed intake.
        const auto go = [this] {
            return shut.load() ||
                   (filling.entries.size() < kQueueCapacity && allowance.load(std::memory_order_relaxed) > 0);
        };
        if (!go()) {
            // Raised while the lock is held, so takeLocked, which runs under the same lock, sees
            // each sleeping producer and can skip the notify when there is none.
            waiting.fetch_add(1);
            producers.wait(held, go);
            waiting.fetch_sub(1);
        }
        // Tested again because the intake may have closed since the unlocked test above, or during
        // the wait; go() also lets a producer through for that reason.
        if (shut.load()) {
            droppedCount.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // INT64_MAX stands for no limit and is not counted down. After setAllowance(2), two
        // packets pass and the third waits.
        if (allowance.load(std::memory_order_relaxed) != INT64_MAX)
            allowance.fetch_sub(1, std::memory_order_relaxed);
        // A worker sleeps only while the queue is empty: only the first packet wakes it.
        wake = filling.entries.empty();
        LiveBatch::Entry e;
        e.timestamp = timestamp;
        // Packets of 60 and 100 bytes get offsets 0 and 60, and the next one starts at 160.
        e.offset = uint32_t(filling.bytes.size());
        e.length = uint32_t(size);
        filling.entries.push_back(e);
        if (size)
            filling.bytes.insert(filling.bytes.end(), bytes, bytes + size);
    }
    if (wake)
        worker.notify_one();
}

// A closed intake does not drop the marker: it ends the wait for room, and the entry is then
// queued even beyond kQueueCapacity.
void PacketQueue::pushCaptureEnd()
{
    {
        std::unique_lock<std::mutex> held(m);
        // The end is queued whatever the allowance; it waits only for room.
        if (filling.entries.size() >= kQueueCapacity && !shut.load()) {
            waiting.fetch_add(1);
            producers.wait(held, [this] { return filling.entries.size() < kQueueCapacity || shut.load(); });
            waiting.fetch_sub(1);
        }
        LiveBatch::Entry e;
        e.offset = uint32_t(filling.bytes.size());
        e.captureEnd = true;
        filling.entries.push_back(e);
    }
    worker.notify_one();
}

void PacketQueue::closeIntake()
{
    {
        // shut is atomic, but without the lock a producer that had just found no room could miss
        // the notify and sleep on.
        std::lock_guard<std::mutex> held(m);
        shut.store(true);
    }
    producers.notify_all();
}

void PacketQueue::openIntake()
{
    std::lock_guard<std::mutex> held(m);
    allowance.store(INT64_MAX, std::memory_order_relaxed);
    droppedCount.store(0, std::memory_order_relaxed);
    shut.store(false);
}

void PacketQueue::setAllowance(int64_t packets)
{
    {
        std::lock_guard<std::mutex> held(m);
        // Replaces what is left and does not add to it: with 3 left, a call with 10 allows 10.
        allowance.store(packets, std::memory_order_relaxed);
    }
    producers.notify_all();
}

uint64_t PacketQueue::liveBytes() const
{
    std::lock_guard<std::mutex> held(m);
    return filling.bytesHeld();
}

size_t PacketQueue::liveCount() const
{
    std::lock_guard<std::mutex> held(m);
    return filling.entries.size();
}

void PacketQueue::startReplay(std::shared_ptr<const PacketStore> store)
{
    {
        std::lock_guard<std::mutex> held(m);
        // The new number makes replayCancelled() true for a replay being decoded, even when store
        // is null and nothing new is queued.
        const uint64_t generation = replayGeneration.fetch_add(1, std::memory_order_relaxed) + 1;
        replayWaiting = ReplayRange();
        if (store) {
            // Read before store is moved from. The range ends here, so packets stored later are
            // not part of this replay.
            replayWaiting.end = store->size();
            replayWaiting.store = std::move(store);
            replayWaiting.generation = generation;
        }
    }
    rearmLongPacketWarning();
    worker.notify_one();
}

void PacketQueue::stopReplay()
{
    ReplayRange dropped;  // its store is let go of outside the lock
    {
        std::lock_guard<std::mutex> held(m);
        replayGeneration.fetch_add(1, std::memory_order_relaxed);
        dropped = std::move(replayWaiting);
        replayWaiting = ReplayRange();
    }
    worker.notify_one();
}

bool PacketQueue::replayPending() const
{
    std::lock_guard<std::mutex> held(m);
    // After stopReplay() this stays true until the worker calls replayEnded(), so false means that
    // no replay is waiting or being decoded.
    return replayWaiting.active() || replayRunning;
}

PacketQueue::Work PacketQueue::takeLocked(bool takeLive, ReplayRange& replay, LiveBatch& live)
{
    if (replayWaiting.active()) {
        replay = std::move(replayWaiting);
        replayWaiting = ReplayRange();
        // Set under the same lock that empties replayWaiting, so replayPending() sees no gap
        // between the two.
        replayRunning = true;
        return Work::Replay;
    }
    if (takeLive && !filling.empty()) {
        std::swap(filling, live);
        // The swap frees the whole queue at once, so all waiting producers are woken, not just
        // one.
        if (waiting.load() > 0)
            producers.notify_all();
        return Work::Live;
    }
    return Work::None;
}

void PacketQueue::replayEnded()
{
    // Takes the lock itself, so the worker must not call this while holding lock(): the mutex is
    // not recursive.
    std::lock_guard<std::mutex> held(m);
    replayRunning = false;
}

void PacketQueue::wakeWorker()
{
    // The lock first, so that a worker about to wait cannot miss the wake-up.
    {
        std::lock_guard<std::mutex> held(m);
    }
    worker.notify_all();
}
