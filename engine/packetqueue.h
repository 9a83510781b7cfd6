// The worker's packet queue: live packets taken in batches, and the replay of a store range.
#pragma once

#include "packetstore.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// Bytes the worker hands to the decoder per packet; longer packets are cut.
constexpr uint64_t kPacketBufferBytes = 4096;
// The live queue is full at this many packets; its producer then waits for the worker.
constexpr size_t kQueueCapacity = 102400;

// Live packets queued and not yet stored: their bytes one after another in one buffer, so that
// the worker takes them all with one lock and stores them with one more.
struct LiveBatch {
    struct Entry {
        uint64_t timestamp = 0;
        uint32_t offset = 0;  // first byte in bytes
        uint32_t length = 0;
        bool captureEnd = false;  // not a packet: the capture ended after the packets before it
    };
    std::vector<Entry> entries;
    std::vector<uint8_t> bytes;

    void clear()
    {
        entries.clear();
        bytes.clear();
    }
    bool empty() const { return entries.empty(); }
    // Memory the queued packets take.
    uint64_t bytesHeld() const { return entries.size() * sizeof(Entry) + bytes.size(); }
};

// A replay: positions [next, end) of store, decoded after the decoder's detail state is reset;
// at the end the packets the decoder still holds back are released.
struct ReplayRange {
    std::shared_ptr<const PacketStore> store;
    uint32_t next = 0;
    uint32_t end = 0;
    uint64_t generation = 0;  // of the queue when it was started
    bool active() const { return store != nullptr; }
};

// Owns the live queue, the replay range, their lock and the condition variables of the live
// producers and of the worker. Producers (a capture library's thread, a stream reader) call the
// live intake from any thread; the worker takes what is queued in one step.
class PacketQueue
{
public:
    PacketQueue() = default;
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;

    // ---- live intake, any thread ----
    // Copies a captured packet into the live queue; blocks while the queue is full or the live
    // allowance is used up. Once the intake is closed, drops the packet instead, and counts it
    // (a producer waiting for room gives up).
    void push(const uint8_t* bytes, uint64_t size, uint64_t timestamp);
    // Queues the capture's end after the packets delivered so far; once the source is closed.
    void pushCaptureEnd();
    // Closes and reopens the intake. A capture library whose close is not answered may go on
    // delivering; closed, the intake keeps its thread from ever waiting.
    void closeIntake();
    void openIntake();
    bool intakeClosed() const { return shut.load(); }
    // True while a producer waits for room: the source is then held up by the worker.
    bool producerWaiting() const { return waiting.load() > 0; }
    // Lets the intake take this many more packets; after them a producer waits (as for room in
    // a full queue) until the allowance is renewed or the intake closed. Opening lifts it.
    void setAllowance(int64_t packets);
    // Packets the closed intake turned away since it was last opened.
    uint64_t dropped() const { return droppedCount.load(std::memory_order_relaxed); }
    // Memory the live queue holds.
    uint64_t liveBytes() const;
    // Live entries queued (packets and capture ends).
    size_t liveCount() const;
    // The warning about a packet cut to kPacketBufferBytes is given once until this is called.
    void rearmLongPacketWarning() { longWarned.store(false, std::memory_order_relaxed); }

    // ---- replay, the controlling thread ----
    // Asks the worker to decode positions [0, store's size) of store; replaces a replay not
    // yet finished.
    void startReplay(std::shared_ptr<const PacketStore> store);
    // Drops the replay; a worker in the middle of one stops after the packet it is decoding.
    void stopReplay();
    bool replayPending() const;

    // ---- worker side ----
    // What the worker finds under the lock.
    enum class Work { None, Replay, Live };
    // Under the lock (lock()): the replay when one is pending, else the live batch unless
    // takeLive is false (live must be empty; it is swapped with the queue's, so that both keep
    // their capacity). A replay's range is handed over whole: the worker decodes it without
    // taking the lock again, checking replayCancelled() as it goes, and calls replayEnded().
    Work takeLocked(bool takeLive, ReplayRange& replay, LiveBatch& live);
    // The replay taken has ended (decoded to its end, or given up).
    void replayEnded();
    // True once stopReplay() or startReplay() was called after the replay being decoded was
    // taken (relaxed: the worker looks once a packet).
    bool replayCancelled(uint64_t generation) const
    {
        return replayGeneration.load(std::memory_order_relaxed) != generation;
    }
    uint64_t generation() const { return replayGeneration.load(std::memory_order_relaxed); }

    std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(m); }
    // Under the lock: whether anything waits for the worker (the live queue counted unless
    // withoutLive).
    bool hasWorkLocked(bool withoutLive = false) const
    {
        return replayWaiting.active() || (!withoutLive && !filling.empty());
    }
    bool liveEmptyLocked() const { return filling.empty(); }
    // Sleeps the worker until pred holds or ms passes (under lock, which it releases meanwhile).
    template <typename Pred>
    void waitForWork(std::unique_lock<std::mutex>& held, std::chrono::milliseconds ms, Pred pred)
    {
        worker.wait_for(held, ms, pred);
    }
    // Wakes the worker (after a stop request, a batch taken by the views).
    void wakeWorker();
    // Wakes producers waiting for room.
    void wakeProducers() { producers.notify_all(); }

private:
    mutable std::mutex m;
    std::condition_variable producers;  // live producers waiting for room
    std::condition_variable worker;     // the worker waiting for packets
    LiveBatch filling;                  // guarded by m
    ReplayRange replayWaiting;          // guarded by m
    bool replayRunning = false;         // taken by the worker, not finished; guarded by m
    std::atomic<uint64_t> replayGeneration{0};
    std::atomic<bool> longWarned{false};
    std::atomic<bool> shut{false};
    std::atomic<int64_t> allowance{INT64_MAX};  // written under m
    std::atomic<int> waiting{0};
    std::atomic<uint64_t> droppedCount{0};
};
