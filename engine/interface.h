// The capture worker: an object on a thread of its own that drains the packet queues, decodes
// and emits display rows.
#pragma once

#include "devicetable.h"
#include "packetfacts.h"
#include "rowrecords.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "packetqueue.h"
#include "workerthread.h"

class CaptureStore;
class dataParse;
struct FilterSettings;

// Lives on its own thread (WorkerThread), where its run loop runs while started; the control
// calls below are made from the thread that made it.
class interface : public QObject
{
    Q_OBJECT

public:
    // A worker whose live packets go into, and whose replays read, captureStore's current store.
    // Its run loop starts at once.
    explicit interface(CaptureStore& captureStore);
    ~interface() override;

    // The store this worker decodes.
    CaptureStore& store() const { return capture; }
    // Bytes its decoder holds beyond the store that grow with a capture (any thread).
    uint64_t decoderBytesHeld() const { return decoderBytes.load(std::memory_order_relaxed); }

    // ---- capture library binding ----
    // startTrace opens the library at the store's trace speed. Null on success, otherwise the
    // error text. Both call into the library and wait for it: the window calls them through a
    // LibraryCalls, off its own thread.
    QString startTrace();
    void stopTrace();
    // True while the library is open (or a failed open left its close function to call).
    static bool traceOpen();

    // ---- decoding, on the worker thread ----
    // Decodes a packet as often as the decoder asks and emits the rows of every pass; keep:
    // stores it first, as a live capture's packet (for a caller feeding a stopped worker).
    // Returns 0.
    int data_handler(const unsigned char* bytes, uint64_t size, uint64_t timestamp, bool keep = false);
    // Emits the rows and the status text of one decoding pass (r: its result byte; every
    // row's place is in the decoder's records and operations).
    void result_handler(unsigned char r);

    // ---- row emission, on the worker thread ----
    // Hands the open batch to the views (when it holds anything) and opens a new one. While
    // the batches on their way to the views are as many as allowed, the open batch stays open
    // (rows keep pending) unless always is set.
    void flushBatch(bool always = false);
    // How many batches may be on their way to the views at once (2; 0 for no bound, for a
    // receiver that keeps every batch it is given).
    void setBatchesOnTheirWay(int batches);
    // Batches handed to the views and not yet taken (or dropped).
    int batchesOnTheirWay() const { return batchGate->onTheirWay(); }
    void package_handler();
    void parse_handler();
    // The transfers view's rows of the passes since the last call: the decoder's operations,
    // which name the block each row goes to, moved into the open batch (which flushBatch
    // does before it hands a batch over).
    void transfers_handler();

    // ---- control, on the GUI thread ----
    // Starts the run loop again after it ended (stopThread, data_proc_pause); false while it runs.
    bool start() { return runner.start(); }
    // True while the run loop runs (from start() until it ended).
    bool isRunning() const { return runner.isRunning(); }
    bool isFinished() const { return !runner.isRunning(); }
    // Asks the run loop to end once both queues are empty.
    void stopThread();
    // Stops a pending replay, drops the replay queue, keeps the live queue's packets in the
    // packet store, ends the run loop after the packet being decoded (waiting for it) and
    // replaces the decoder by a fresh one. The worker thread is then stopped until start().
    void data_proc_pause();
    // Writes the filter settings into the decoder; only while the worker thread is stopped
    // (after data_proc_pause), since the decoder belongs to it.
    void applyFilterSettings(const FilterSettings& settings);
    // Replays the packet store through the replay queue on a thread of its own.
    void save_package_proc();
    // Stops a pending or running replay and waits until it has let go of the queue.
    void save_package_stop();
    // The end of the worker when its window closes: takes no more live packets (a capture
    // library still delivering is never kept waiting again), then pauses as data_proc_pause
    // does, so that whatever the queues hold the worker ends after the packet being decoded
    // and the queued live packets are kept in the store. Not restarted.
    void shutdown();

    // Observers told of every decoded packet on the worker thread (packetfacts.h). Adding is
    // safe from any thread at any time; an observer removed is no longer called once the worker
    // next takes a packet, so it may be destroyed only after the worker has ended or gone idle.
    void addPacketObserver(PacketObserver* observer);
    void removePacketObserver(PacketObserver* observer);

    // True when no packet is queued or being decoded and no replay is pending or running.
    bool isIdle() const;
    // True from save_package_proc() until the replay was decoded to its end or stopped.
    bool replayPending() const;
    // The queue live sources deliver into (any thread); shared with the batches on their way.
    PacketQueue& queue() const { return *packets; }
    std::shared_ptr<PacketQueue> sharedQueue() const { return packets; }

    // The worker's decoder, for tests and tools to read once the worker is idle or stopped.
    const dataParse& decoder() const { return *dataParser; }
    // The same for writing, while the worker thread is stopped (a test feeding the handlers).
    dataParse& stoppedDecoder();
    // Replaces the decoder by a fresh one under settings; while the worker thread is stopped.
    void resetDecoder(const FilterSettings& settings);
    // Handles what the queues hold on the calling thread, until they are empty; while the
    // worker thread is stopped (a fuzz run decodes on its own thread this way).
    void drainQueues();
    // What the end of a replay does, on the calling thread while the worker thread is stopped:
    // releases the packets the decoder holds back, ends the capture and hands the rows over.
    void endReplay();

    // The device list waiting for its receiver, with the capture it was decoded from; null
    // devices when none waits. Taking it empties the place: a list that comes later is
    // announced again by devicesChanged().
    struct DeviceDelivery {
        DeviceListPtr devices;
        CaptureRef capture;
    };
    DeviceDelivery takeDevices();
    // The list delivered last, taken or not, for a second receiver of devicesChanged() that
    // only reads it; null before the first.
    DeviceListPtr latestDevices();

    // Waits for the run loop to end, false on time-out. On success everything the run loop did
    // is ordered before what the caller does next (WorkerThread).
    bool waitForEnd(unsigned long ms = ULONG_MAX) { return runner.waitForEnd(ms); }

signals:
    // The rows of many packets for the three views, in one queued call.
    void rowsReady(RowBatchPtr batch);
    // The status text, once per batch: the latest packet count.
    void state_msg_snd(QString msg);
    // A device list waits for takeDevices(): the device table after passes that changed it,
    // or an empty one when the decoder is new. Only the latest list waits, and this is emitted
    // only when the place was empty, so a receiver slower than the changes sees one list per
    // announcement, never a queue of old ones.
    void devicesChanged();

private:
    // The run loop: passes over the queues until a stop is asked for.
    void run();
    // Takes and handles the replay range or the queued live packets until nothing is left;
    // then, unless a stop is asked for, sleeps until something is queued or a stop is asked for.
    void d_consumer();
    // Decodes a replay range from its store; at its end releases what the decoder holds back.
    void decodeReplay(ReplayRange& range);
    // Stores the live batch taken and decodes it from the store.
    void decodeLive();
    // Decodes the packet at position of store.
    void decodeStored(const std::shared_ptr<const PacketStore>& store, uint32_t position);
    // Decodes bytes, the packet at position of store (null: a packet stored nowhere).
    void decodeAt(const std::shared_ptr<const PacketStore>& store, uint32_t position, const unsigned char* bytes,
                  uint64_t size, uint64_t timestamp);
    // After every packet: closes the batch when it is due (counted; the clock is read once
    // every few hundred packets).
    void afterPacket();
    // A line or block being assembled from the decoder's queues: parts, each the rows of one
    // record in one queue; newRow starts a line.
    using Parts = std::vector<RowPart>;
    // False while as many batches as allowed are on their way to the views.
    bool mayHandOver() const;
    // Batch operations.
    void emitParts(ViewId view, ViewOp op, const Parts& parts, bool newRow);
    // The store the next packets' positions belong to; a change closes the open batch.
    void useStore(const std::shared_ptr<const PacketStore>& store);
    void release_held_back();
    // Replaces the decoder by a fresh one in record mode, dropping what the old one left.
    void newDecoder();
    // Tells the observers of the packets the last pass decoded (its new packet records).
    void observePass();
    // Tells them of the pending records from index from on.
    void tellObservers(uint32_t from);
    // Takes a copy of the observers as they are at version.
    void refreshObservers(uint32_t version);
    void observersIdle();
    std::vector<PacketObserver*> observersCopy() const;

    // ---- packet observers ----
    mutable std::mutex observerMtx;
    std::vector<PacketObserver*> observers;     // guarded by observerMtx
    std::atomic<uint32_t> observersVersion{0};  // moves on with every change of observers
    // Worker side: the list as last copied, and how far the decoder's records were looked at.
    std::vector<PacketObserver*> activeObservers;
    uint32_t activeVersion = 0;
    uint64_t observedFeed = ~uint64_t(0);
    uint32_t nextObserved = 0;
    PacketFacts lastToken;  // the last SETUP, IN, OUT or PING decoded
    std::vector<PacketFacts> passFacts;
    bool observedSinceIdle = false;

    CaptureStore& capture;
    const std::shared_ptr<PacketQueue> packets = std::make_shared<PacketQueue>();
    LiveBatch live;                               // the live batch taken; worker thread
    std::vector<PacketStore::Incoming> incoming;  // its packets as the store takes them
    uint32_t sinceClock = 0;                      // packets since the clock was last read
    // Set by a pause: a live batch being decoded stops after the packet being decoded.
    std::atomic<bool> pauseRequested{false};
    // What the decoders hold beyond the store (declared before the decoder, which takes its
    // share out when destroyed); each new decoder's records are a new feed.
    std::atomic<uint64_t> decoderBytes{0};
    uint64_t feedsStarted = 0;
    std::unique_ptr<dataParse> dataParser;
    // Ends the run loop once d_consumer returns; set under the queue's lock, so that a sleeping worker
    // cannot miss it.
    std::atomic<bool> stopFlag{false};

    // Set while a pause waits for the worker to end: the worker then takes no live packet,
    // and the pause stores the queued ones without decoding, since the replay that follows
    // decodes the whole store.
    bool pausing = false;  // guarded by the queue's lock
    // Packets taken off a queue and not yet handled.
    std::atomic<int> inFlight{0};

    // The device table version last handed over (worker thread; reset by a pause), and when
    // (ms on batchClock): a table that keeps changing is copied at most once a batch time, and
    // at most a fifth of the time when the copy itself takes long.
    uint32_t devicesVersion = 0;
    qint64 devicesSentAt = 0;
    qint64 devicesInterval = 0;  // below a batch time counts as a batch time
    // Copies the decoder's table into the delivery place when it changed since the last copy
    // (always, when due is not set; else only once a batch time has passed since the last).
    void sendDevices(bool due);
    // Puts a list into the delivery place, replacing the one still waiting there.
    void deliverDevices(DeviceListPtr devices);
    std::mutex deliveryLock;
    DeviceDelivery waitingDevices;  // guarded by deliveryLock
    DeviceListPtr latestDelivered;  // guarded by deliveryLock
    // Set while decoded rows or a status text wait in the open batch: the worker is not idle
    // until they are handed over.
    std::atomic<bool> rowsPending{false};
    // Sets rowsPending; the worker thread is its only writer while it runs, so a flag already
    // set needs no store.
    void markRowsPending()
    {
        if (!rowsPending.load(std::memory_order_relaxed))
            rowsPending.store(true);
    }
    // ---- batch state, worker thread only ----
    std::shared_ptr<RowBatch> batch;
    // Counts the batches on their way; outlives the worker while batches are. A batch taken by
    // the views (any thread) wakes a worker holding one back.
    const std::shared_ptr<BatchGate> batchGate =
        std::make_shared<BatchGate>([queue = packets] { queue->wakeWorker(); });
    std::shared_ptr<const PacketStore> batchStore;   // where the positions of the batch point
    std::shared_ptr<const PacketStore> replayStore;  // the store the replayed packets come from
    uint32_t replayPosition = 0xFFFFFFFFu;           // of the replayed packet being decoded
    uint32_t replayDone = 0, replayTotal = 0;        // progress of the replay under way
    qint64 batchStarted = 0;                         // ms on batchClock
    QElapsedTimer batchClock;
    uint32_t statusCount = 0;  // packet count after the last pass
    bool statusPending = false;

    // The thread this object is moved to; declared last, so that it ends before the rest goes.
    WorkerThread runner{this, [this] { run(); }};
};

// A batch closes after this many packets or this many milliseconds, whichever comes first,
// and whenever the worker runs out of packets.
constexpr uint32_t kBatchPackets = 4096;
constexpr qint64 kBatchMilliseconds = 15;
