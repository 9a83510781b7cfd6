// The worker thread: run loop, packet dispatch, replay of the packet store and pause.
#include "interface.h"
#include "tracelog.h"

#include "dataparse.h"
#include "filterreplay.h"
#include "parseresult.h"

#include <QDebug>

#include <algorithm>
#include <chrono>
#include <cstring>

// How long an idle worker sleeps before it looks at the queues and the stop flag again. Every
// push and every stop request notifies it under the queue lock, so this only bounds a wake-up
// that went astray (and the wait of a worker still running when the process exits); long
// enough that an idle worker costs no measurable CPU.
static constexpr std::chrono::milliseconds kIdleWait{200};

interface::interface(CaptureStore& captureStore) : capture(captureStore)
{
    registerDeviceListMetaType();
    newDecoder();
    qCDebug(lcTrace, "interface start");
    start();
}

interface::~interface()
{
    qCDebug(lcTrace, "WorkerThread destructor - stopping thread");
    // The run loop ends before its thread does.
    save_package_stop();
    stopThread();
    waitForEnd();
}

void interface::newDecoder()
{
    dataParser.reset(new dataParse());
    dataParser->startFeed(++feedsStarted);
    dataParser->accountBytesTo(&decoderBytes);
    // Lines being assembled belong to the old decoder's records.
    batch.reset();
    batchStore.reset();
    replayStore.reset();
    statusPending = false;
    lastToken = PacketFacts();
    for (PacketObserver* o : observersCopy())
        o->decoderReplaced();
}

void interface::run()
{
    qCDebug(lcTrace, ">>>>run!!!");
    // At least one pass, so that packets queued before a start that a stop request follows
    // at once are still decoded.
    do
        d_consumer();
    while (!stopFlag.load());
    stopFlag.store(false);
}

void interface::d_consumer()
{
    for (;;) {
        PacketQueue::Work work;
        ReplayRange range;
        {
            std::unique_lock<std::mutex> lock = packets->lock();
            // A pause leaves the live queue to the controlling thread: a capture that fills it as
            // fast as the worker drains it would otherwise keep the worker from ending.
            work = packets->takeLocked(!pausing, range, live);
            if (work == PacketQueue::Work::None) {
                const auto more = [this] { return packets->hasWorkLocked(pausing); };
                // Out of packets: the device table as it is now goes out before the rows do.
                if (dataParser && dataParser->devices.version() != devicesVersion) {
                    lock.unlock();
                    sendDevices(false);
                    continue;
                }
                if (observedSinceIdle) {
                    lock.unlock();
                    observersIdle();
                    lock.lock();
                    if (more())
                        continue;
                }
                if (rowsPending.load()) {
                    // Out of packets with rows not yet handed over: wait a little for more,
                    // so that a capture the worker keeps up with still goes out in batches,
                    // but never longer than a batch may take.
                    const qint64 age = batchClock.elapsed() - batchStarted;
                    if (age < kBatchMilliseconds && !pausing && !stopFlag.load()) {
                        packets->waitForWork(lock, std::chrono::milliseconds(kBatchMilliseconds - age),
                                             [this] { return packets->hasWorkLocked() || stopFlag.load(); });
                        continue;
                    }
                    lock.unlock();
                    flushBatch();
                    lock.lock();
                    if (more())
                        continue;
                    if (rowsPending.load()) {
                        // Held back until the views take a batch on its way.
                        if (!pausing && !stopFlag.load())
                            packets->waitForWork(lock, kIdleWait, [this] {
                                return packets->hasWorkLocked() || stopFlag.load() || mayHandOver();
                            });
                        return;
                    }
                }
                // Idle with everything handed over: hold no store that a Clear should free
                // (and free it outside the queue lock).
                if (batchStore) {
                    std::shared_ptr<const PacketStore> drop;
                    drop.swap(batchStore);
                    lock.unlock();
                    drop.reset();
                    lock.lock();
                    if (more())
                        continue;
                }
                // Nor the emptied vectors of batches kept for the next ones.
                lock.unlock();
                batchGate->dropSpares();
                lock.lock();
                if (more())
                    continue;
                if (!stopFlag.load())
                    packets->waitForWork(lock, kIdleWait,
                                         [this] { return packets->hasWorkLocked() || stopFlag.load(); });
                return;
            }
            inFlight.fetch_add(1);
        }
        if (work == PacketQueue::Work::Replay)
            decodeReplay(range);
        else
            decodeLive();
        inFlight.fetch_sub(1);
    }
}

// Looked at after every packet: a batch closes after kBatchPackets packets (a live capture's)
// or kBatchMilliseconds; the clock is read once every kClockStride packets.
static constexpr uint32_t kClockStride = 256;

void interface::afterPacket()
{
    if (!batch) {
        flushBatch();
        return;
    }
    if (replayTotal == 0 && batch->packets >= kBatchPackets) {
        flushBatch();
    } else if (++sinceClock >= kClockStride) {
        sinceClock = 0;
        // A rebuild from the store closes its batches by time alone: each batch costs a tree
        // view a layout of all its top-level rows, so fewer and larger ones fill the views sooner.
        if (batchClock.elapsed() - batchStarted >= kBatchMilliseconds)
            flushBatch();
        sendDevices(true);
    }
}

void interface::decodeStored(const std::shared_ptr<const PacketStore>& store, uint32_t position)
{
    // The decoder works on a buffer of the full packet size, whatever the packet's own.
    unsigned char local[kPacketBufferBytes];
    const PacketStore::Packet stored = store->at(position);
    const uint64_t size = std::min<uint64_t>(stored.length, kPacketBufferBytes);
    if (size)  // an empty packet may have no bytes at all
        std::memcpy(local, stored.bytes, size);
    decodeAt(store, position, local, size, stored.timestamp);
}

void interface::decodeReplay(ReplayRange& range)
{
    // What the replay's start resets: the decoder's detail state.
    dataParser->data_param_clear();
    replayStore = range.store;
    replayTotal = range.end;
    replayDone = 0;
    bool complete = true;
    for (uint32_t i = range.next; i < range.end; ++i) {
        // Stopped, or another store (Clear, Open) took this one's place.
        if (packets->replayCancelled(range.generation) ||
            ((i & (kClockStride - 1)) == 0 && capture.current() != range.store)) {
            complete = false;
            break;
        }
        decodeStored(replayStore, i);
        replayDone = i + 1;
        afterPacket();
    }
    if (complete) {
        release_held_back();
        // The end of the capture, unless one is still running: what is open stays so.
        if (!traceOpen())
            result_handler(dataParser->finishCapture());
        sendDevices(false);
        // The views are complete: the batch that says so goes out at once.
        replayDone = replayTotal;
        rowsPending.store(true);
        if (!batch)
            flushBatch();  // opens a batch to carry it
        flushBatch(true);
    }
    replayTotal = replayDone = 0;
    // The replayed store is let go of, so that a Clear afterwards frees it.
    replayStore.reset();
    if (complete)
        batchStore.reset();
    range = ReplayRange();
    packets->replayEnded();
}

void interface::decodeLive()
{
    // The whole batch goes into the store in one step, then is decoded from there.
    const std::shared_ptr<PacketStore> store = capture.current();
    incoming.clear();
    for (const LiveBatch::Entry& e : live.entries)
        if (!e.captureEnd)
            incoming.push_back(PacketStore::Incoming{live.bytes.data() + e.offset, e.length, e.timestamp});
    uint32_t position = incoming.empty() ? 0 : store->appendAll(incoming.data(), incoming.size());
    for (const LiveBatch::Entry& e : live.entries) {
        // A pause stops here: the packets are stored, and the replay after it shows them.
        if (pauseRequested.load(std::memory_order_relaxed))
            break;
        if (e.captureEnd) {
            // The capture has ended: its held-back packets (stored live, so in the current
            // store) are shown and its open transfers end.
            useStore(capture.current());
            release_held_back();
            result_handler(dataParser->finishCapture());
            rowsPending.store(true);
        } else {
            // The decoder works on a buffer of the full packet size, whatever the packet's own.
            unsigned char local[kPacketBufferBytes];
            std::memcpy(local, live.bytes.data() + e.offset, e.length);
            decodeAt(store, position++, local, e.length, e.timestamp);
        }
        afterPacket();
    }
    live.clear();
}

int interface::data_handler(const unsigned char* bytes, uint64_t size, uint64_t timestamp, bool keep)
{
    if (keep) {
        const std::shared_ptr<PacketStore> store = capture.current();
        const uint32_t position = store->append(bytes, uint32_t(size), timestamp);
        decodeAt(store, position, bytes, size, timestamp);
    } else {
        decodeAt(nullptr, kNoPosition, bytes, size, timestamp);
    }
    return 0;
}

void interface::decodeAt(const std::shared_ptr<const PacketStore>& store, uint32_t position, const unsigned char* bytes,
                         uint64_t size, uint64_t timestamp)
{
    if (store && store != batchStore)
        useStore(store);
    if (!batch)
        flushBatch();
    const int len = int(size);
    unsigned char r;
    do {
        r = dataParser->PackageParse(bytes, len, timestamp, position);
        result_handler(r);
    } while (ParseResult::has(r, ParseResult::PassAgain));
    ++batch->packets;
}

void interface::result_handler(unsigned char)
{
    observePass();
    if (!batch)
        flushBatch();
    // Most passes make no detail block.
    if (!dataParser->getImageParseValue().empty())
        package_handler();
    statusCount = dataParser->get_package_count();
    statusPending = true;
    // The transfers view's operations stay with the decoder until the batch is handed over.
    markRowsPending();
}

void interface::sendDevices(bool due)
{
    if (!dataParser || dataParser->devices.version() == devicesVersion)
        return;
    if (!batchClock.isValid())
        batchClock.start();
    const qint64 now = batchClock.elapsed();
    if (due && now - devicesSentAt < std::max(kBatchMilliseconds, devicesInterval))
        return;
    devicesVersion = dataParser->devices.version();
    deliverDevices(std::make_shared<const DeviceList>(dataParser->devices.snapshot()));
    // A large table that keeps changing is copied at most a fifth of the worker's time.
    devicesSentAt = batchClock.elapsed();
    devicesInterval = std::max<qint64>(kBatchMilliseconds, 4 * (devicesSentAt - now));
}

void interface::deliverDevices(DeviceListPtr devices)
{
    DeviceListPtr replaced;  // freed outside the lock
    bool announce;
    {
        std::lock_guard<std::mutex> lock(deliveryLock);
        announce = !waitingDevices.devices;
        replaced = std::move(waitingDevices.devices);
        waitingDevices.devices = std::move(devices);
        waitingDevices.capture = CaptureRef(capture.current());
        latestDelivered = waitingDevices.devices;
    }
    if (announce)
        emit devicesChanged();
}

DeviceListPtr interface::latestDevices()
{
    std::lock_guard<std::mutex> lock(deliveryLock);
    return latestDelivered;
}

interface::DeviceDelivery interface::takeDevices()
{
    std::lock_guard<std::mutex> lock(deliveryLock);
    DeviceDelivery d = std::move(waitingDevices);
    waitingDevices = DeviceDelivery();
    return d;
}

void interface::addPacketObserver(PacketObserver* observer)
{
    std::lock_guard<std::mutex> lock(observerMtx);
    observers.push_back(observer);
    observersVersion.fetch_add(1, std::memory_order_release);
}

void interface::removePacketObserver(PacketObserver* observer)
{
    std::lock_guard<std::mutex> lock(observerMtx);
    observers.erase(std::remove(observers.begin(), observers.end(), observer), observers.end());
    observersVersion.fetch_add(1, std::memory_order_release);
}

std::vector<PacketObserver*> interface::observersCopy() const
{
    std::lock_guard<std::mutex> lock(observerMtx);
    return observers;
}

void interface::refreshObservers(uint32_t version)
{
    activeObservers = observersCopy();
    activeVersion = version;
}

void interface::observePass()
{
    const uint32_t version = observersVersion.load(std::memory_order_acquire);
    if (version != activeVersion)
        refreshObservers(version);
    const std::vector<RowRecord>& records = dataParser->pendingRecords();
    const uint32_t base = dataParser->recordBase();
    if (dataParser->feedId() != observedFeed) {
        observedFeed = dataParser->feedId();
        nextObserved = base;
    }
    const uint32_t from = std::max(nextObserved, base) - base;
    nextObserved = base + uint32_t(records.size());
    if (!activeObservers.empty())
        tellObservers(from);
}

void interface::tellObservers(uint32_t from)
{
    const std::vector<RowRecord>& records = dataParser->pendingRecords();
    passFacts.clear();
    for (size_t i = from; i < records.size(); ++i) {
        const RowRecord& r = records[i];
        if (r.kind != RecordKind::Packet)
            continue;
        const bool side = r.f2 & RecordFlag::Side;
        const PacketStore* in = side ? dataParser->sideStore().get() : batchStore.get();
        if (!in || r.a >= in->size())
            continue;
        const PacketStore::Packet p = in->at(r.a);
        const PacketFacts f =
            PacketFacts::of(p.bytes, p.length, p.timestamp, side ? kNoPosition : r.a, uint8_t(r.c >> 8), lastToken);
        passFacts.push_back(f);
    }
    if (passFacts.empty())
        return;
    for (PacketObserver* o : activeObservers)
        o->packetsDecoded(passFacts.data(), passFacts.size(), batchStore.get());
    observedSinceIdle = true;
}

void interface::observersIdle()
{
    observedSinceIdle = false;
    for (PacketObserver* o : activeObservers)
        o->workerIdle();
}

// At the end of a replay: a transaction cut off by the end of the capture, or a stream that
// never got a handshake, is still held back by the decoder. Decode it so that every stored
// packet is shown.
void interface::release_held_back()
{
    while (dataParser->PrePackageGetSize() > 0) {
        const unsigned char r = dataParser->PrePackageRelease();
        result_handler(r);
        if (!ParseResult::has(r, ParseResult::PassAgain))
            break;
    }
}

void interface::stopThread()
{
    {
        std::unique_lock<std::mutex> lock = packets->lock();
        stopFlag.store(true);
    }
    packets->wakeWorker();
}

bool interface::isIdle() const
{
    std::unique_lock<std::mutex> lock = packets->lock();
    return !packets->hasWorkLocked() && inFlight.load() == 0 && !rowsPending.load();
}

bool interface::replayPending() const
{
    return packets->replayPending();
}

void interface::save_package_proc()
{
    // The worker reads the store's positions itself, as one range.
    packets->startReplay(capture.current());
    qCDebug(lcTrace, ">>>>>>>>>>>>>>>>>>>>>replay start!!!");
}

void interface::save_package_stop()
{
    packets->stopReplay();
    qCDebug(lcTrace, "save_package_stop ok!!!");
}

void interface::data_proc_pause()
{
    save_package_stop();
    qCDebug(lcTrace, "data_package_stop ok!!!");
    {
        std::unique_lock<std::mutex> lock = packets->lock();
        stopFlag.store(true);
        pauseRequested.store(true);
        pausing = true;
    }
    packets->wakeWorker();

    // The worker takes no more packets: it ends after the one it is decoding.
    waitForEnd();
    stopFlag.store(false);
    pauseRequested.store(false);
    {
        // The worker has ended: store what is queued now, undecoded, so that the replay shows
        // it. Packets that arrive after this wait for the restarted worker.
        std::unique_lock<std::mutex> lock = packets->lock();
        ReplayRange none;
        if (packets->takeLocked(true, none, live) == PacketQueue::Work::Live) {
            const std::shared_ptr<PacketStore> store = capture.current();
            incoming.clear();
            for (const LiveBatch::Entry& e : live.entries)
                if (!e.captureEnd)
                    incoming.push_back(PacketStore::Incoming{live.bytes.data() + e.offset, e.length, e.timestamp});
            if (!incoming.empty())
                store->appendAll(incoming.data(), incoming.size());
            live.clear();
        }
        pausing = false;
    }
    packets->wakeProducers();

    qCDebug(lcTrace, "data_proc_pause ok!!!");
    qCDebug(lcTrace, "delete DataParse");
    dataParser.reset();
    newDecoder();
    devicesVersion = 0;
    deliverDevices(std::make_shared<const DeviceList>());
    qCDebug(lcTrace, "-------------wait 5000!!!");
}

void interface::shutdown()
{
    packets->closeIntake();
    data_proc_pause();
}

void interface::applyFilterSettings(const FilterSettings& settings)
{
    Q_ASSERT(!isRunning());
    for (uint8_t bit : kFilterBoxBits) {
        if (settings.mask & bit)
            dataParser->PackageSetMask(bit);
        else
            dataParser->PackageClearMask(bit);
    }
    dataParser->PackageSetAddr(settings.address, settings.endpoint);
}

dataParse& interface::stoppedDecoder()
{
    Q_ASSERT(!isRunning());
    return *dataParser;
}

void interface::resetDecoder(const FilterSettings& settings)
{
    Q_ASSERT(!isRunning());
    dataParser.reset();
    // The lines being assembled go with the old decoder, as on any other change of decoder.
    newDecoder();
    devicesVersion = 0;
    applyFilterSettings(settings);
}

void interface::drainQueues()
{
    Q_ASSERT(!isRunning());
    {
        std::unique_lock<std::mutex> lock = packets->lock();
        stopFlag.store(true);
    }
    d_consumer();
    stopFlag.store(false);
}

void interface::endReplay()
{
    Q_ASSERT(!isRunning());
    release_held_back();
    if (!traceOpen())
        result_handler(dataParser->finishCapture());
    sendDevices(false);
    rowsPending.store(true);
    if (!batch)
        flushBatch();
    flushBatch(true);
    batchStore.reset();
}
