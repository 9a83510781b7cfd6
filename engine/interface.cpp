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

interface* interfaceApi = nullptr;

// How long an idle worker sleeps before it looks at the queues and the stop flag again. Every
// push and every stop request notifies it under the queue lock, so this only bounds a wake-up
// that went astray (and the wait of a worker still running when the process exits); long
// enough that an idle worker costs no measurable CPU.
static constexpr std::chrono::milliseconds kIdleWait{200};

interface::interface(QObject* parent) : interface(dataParse::SharedCapture(), parent) {}

interface::interface(CaptureStore& capture, QObject* parent) : QThread(parent), capture(capture)
{
    interfaceApi = this;
    registerDeviceListMetaType();
    newDecoder();
    qCDebug(lcTrace, "interface start");
    start();
}

interface::~interface()
{
    qCDebug(lcTrace, "WorkerThread destructor - stopping thread");
    // Destroying a running QThread aborts the process; make sure neither thread is left.
    save_package_stop();
    if (replayThread) {
        replayThread->wait();
        delete replayThread;
    }
    stopThread();
    waitForEnd();
    if (interfaceApi == this)
        interfaceApi = nullptr;
}

void interface::newDecoder()
{
    dataParser.reset(new dataParse());
    dataParser->setRecordMode(true);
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
    // The last access of the run to this object.
    runsEnded.fetch_add(1, std::memory_order_release);
}

bool interface::waitForEnd(unsigned long ms)
{
    if (!wait(ms))
        return false;
    runsEnded.load(std::memory_order_acquire);
    return true;
}

void interface::d_consumer()
{
    for (;;) {
        DataPacket p;
        bool live = false;
        bool wakeProducer = false;
        {
            std::unique_lock<std::mutex> lock(mtx);
            if (!s_buffer.empty()) {
                p = std::move(s_buffer.front());
                s_buffer.pop_front();
            } else if (!buffer.empty() && !pausing) {
                // A pause leaves the live queue to the GUI thread: a capture that fills it as
                // fast as the worker drains it would otherwise keep the worker from ending.
                p = std::move(buffer.front());
                buffer.pop_front();
                liveTaken(p);
                live = true;
            } else {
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
                    if (!s_buffer.empty() || (!buffer.empty() && !pausing))
                        continue;
                }
                if (rowsPending.load()) {
                    // Out of packets with rows not yet handed over: wait a little for more,
                    // so that a capture the worker keeps up with still goes out in batches,
                    // but never longer than a batch may take.
                    const qint64 age = batchClock.elapsed() - batchStarted;
                    if (age < kBatchMilliseconds && !pausing && !stopFlag.load()) {
                        cv_consumer.wait_for(lock, std::chrono::milliseconds(kBatchMilliseconds - age), [this] {
                            return !s_buffer.empty() || !buffer.empty() || stopFlag.load();
                        });
                        continue;
                    }
                    lock.unlock();
                    flushBatch();
                    lock.lock();
                    if (!s_buffer.empty() || (!buffer.empty() && !pausing))
                        continue;
                    if (rowsPending.load()) {
                        // Held back until the views take a batch on its way.
                        if (!pausing && !stopFlag.load())
                            cv_consumer.wait_for(lock, kIdleWait, [this] {
                                return !s_buffer.empty() || !buffer.empty() || stopFlag.load() || mayHandOver();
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
                    if (!s_buffer.empty() || (!buffer.empty() && !pausing))
                        continue;
                }
                s_cv_producer.notify_one();
                cv_producer.notify_one();
                if (!stopFlag.load())
                    cv_consumer.wait_for(lock, kIdleWait, [this] {
                        return !s_buffer.empty() || !buffer.empty() || stopFlag.load();
                    });
                return;
            }
            // A producer that waits for room is woken now and then, not for every packet.
            wakeProducer = (live ? buffer.size() : s_buffer.size()) % 1024 == 0;
            inFlight.fetch_add(1);
        }
        if (wakeProducer)
            (live ? cv_producer : s_cv_producer).notify_one();

        switch (p.kind) {
        case DataPacket::Packet: {
            // The decoder works on a buffer of the full packet size, whatever the packet's own.
            unsigned char local[kPacketBufferBytes];
            if (p.holdsBytes()) {
                std::memcpy(local, p.bytes(), p.size);
                p.data.reset();
            } else if (replayStore && p.position < replayStore->size()) {
                // A replayed packet is read from the store it is replayed from.
                const PacketStore::Packet stored = replayStore->at(p.position);
                p.size = std::min<uint64_t>(stored.length, kPacketBufferBytes);
                std::memcpy(local, stored.bytes, p.size);
            } else {
                p.size = 0;
            }
            saveDataFlag = live;
            replayPosition = live ? kNoPosition : p.position;
            data_handler(local, p.size, p.timestamp);
            if (!live && replayTotal > 0)
                replayDone = std::min(replayTotal, p.position + 1);
            replayPosition = kNoPosition;
            break;
        }
        case DataPacket::ReplayBegin:
            saveDataFlag = false;
            dataParser->data_param_clear();
            replayStore = p.store;
            replayTotal = replayStore ? replayStore->size() : 0;
            replayDone = 0;
            break;
        case DataPacket::CaptureEnd:
            // The capture has ended: its held-back packets (stored live, so in the current
            // store) are shown and its open transfers end.
            useStore(capture.current());
            release_held_back();
            result_handler(dataParser->finishCapture());
            rowsPending.store(true);
            break;
        case DataPacket::ReplayEnd:
            saveDataFlag = false;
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
            replayTotal = replayDone = 0;
            // The replayed store is let go of, so that a Clear afterwards frees it.
            replayStore.reset();
            batchStore.reset();
            break;
        }
        // A rebuild from the store closes its batches by time alone: each batch costs a tree view a
        // layout of all its top-level rows, so fewer and larger ones fill the views sooner.
        if (!batch || (replayTotal == 0 && batch->packets >= kBatchPackets)
            || batchClock.elapsed() - batchStarted >= kBatchMilliseconds)
            flushBatch();
        sendDevices(true);
        inFlight.fetch_sub(1);
    }
}

int interface::data_handler(const unsigned char* bytes, uint64_t size, uint64_t timestamp)
{
    const int len = int(size);
    uint32_t position = kNoPosition;
    if (saveDataFlag) {
        const std::shared_ptr<PacketStore> store = capture.current();
        useStore(store);
        position = store->append(bytes, len > 0 ? uint32_t(len) : 0, timestamp);
    } else if (replayPosition != kNoPosition && replayStore) {
        useStore(replayStore);
        position = replayPosition;
    }
    if (!batch)
        flushBatch();
    unsigned char r;
    do {
        r = dataParser->PackageParse(bytes, len, timestamp, position);
        result_handler(r);
    } while (ParseResult::has(r, ParseResult::PassAgain));
    ++batch->packets;
    return 0;
}

void interface::result_handler(unsigned char)
{
    observePass();
    if (!batch)
        flushBatch();
    package_handler();
    statusCount = dataParser->get_package_count();
    statusPending = true;
    rowsPending.store(true);
    transfers_handler();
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

void interface::observePass()
{
    const uint32_t version = observersVersion.load(std::memory_order_acquire);
    if (version != activeVersion) {
        activeObservers = observersCopy();
        activeVersion = version;
    }
    const std::vector<RowRecord>& records = dataParser->pendingRecords();
    const uint32_t base = dataParser->recordBase();
    if (dataParser->feedId() != observedFeed) {
        observedFeed = dataParser->feedId();
        nextObserved = base;
    }
    const uint32_t from = std::max(nextObserved, base) - base;
    nextObserved = base + uint32_t(records.size());
    if (activeObservers.empty())
        return;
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
        const PacketFacts f = PacketFacts::of(p.bytes, p.length, p.timestamp, side ? kNoPosition : r.a,
                                              uint8_t(r.c >> 8), lastToken);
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
        std::lock_guard<std::mutex> lock(mtx);
        stopFlag.store(true);
    }
    cv_consumer.notify_all();
}

bool interface::isIdle() const
{
    // sThread first: the replay queues its last entry before it lets go of sThread.
    if (sThread.load())
        return false;
    std::lock_guard<std::mutex> lock(mtx);
    return s_buffer.empty() && buffer.empty() && inFlight.load() == 0 && !rowsPending.load();
}

void interface::save_package_proc()
{
    {
        std::lock_guard<std::mutex> lock(replayMtx);
        if (!sThread.load()) {
            if (!replayThread) {
                replayThread = new QThread();
                // The replay runs on the replay thread itself, so the GUI keeps painting and a
                // stop request never waits for a call queued behind it.
                connect(replayThread, &QThread::started, this, &interface::save_package_handler,
                        Qt::DirectConnection);
            }
            // The previous replay has let go of the queue; its thread may still be finishing.
            if (!replayThread->wait(2000))
                qCritical("sThread termination timeout!");
            saveStopFlag.store(false);
            rearmLongPacketWarning();
            sThread.store(replayThread);
            replayThread->start();
        }
    }
    qCDebug(lcTrace, ">>>>>>>>>>>>>>>>>>>>>sTread start!!!");
}

void interface::save_package_handler()
{
    qCDebug(lcTrace, "sThread->wait(1000)");
    // The store being replayed; a Clear or Open meanwhile puts another in its place.
    const std::shared_ptr<PacketStore> store = capture.current();
    const uint32_t n = store->size();
    if (n > 0 && s_producer_marker(DataPacket::ReplayBegin, &saveStopFlag, store)) {
        bool complete = true;
        for (uint32_t i = 0; i < n; ++i) {
            if (saveStopFlag.load() || capture.current() != store) {
                complete = !saveStopFlag.load();
                break;
            }
            // The worker reads the bytes from the store itself.
            if (!s_producer_stored(i, store->timestampAt(i), &saveStopFlag)) {
                complete = false;
                break;
            }
        }
        if (complete)
            s_producer_marker(DataPacket::ReplayEnd, &saveStopFlag);
    }

    {
        std::lock_guard<std::mutex> lock(replayMtx);
        QThread* t = sThread.load();
        if (t && QThread::currentThread() == t) {
            // The thread's event loop then returns as soon as it begins.
            t->quit();
            sThread.store(nullptr);
            qCDebug(lcTrace, ">>>>>>>>>>>>>>>>>>>>>sTread quit!!!");
        }
    }
    replayEnded.notify_all();
}

void interface::save_package_stop()
{
    saveStopFlag.store(true);
    {
        // Wakes a replay that waits for room in a full replay queue.
        std::lock_guard<std::mutex> lock(mtx);
    }
    s_cv_producer.notify_all();
    {
        // The replay lets go of sThread inside this lock and then notifies.
        std::unique_lock<std::mutex> lock(replayMtx);
        replayEnded.wait(lock, [this] { return sThread.load() == nullptr; });
    }
    qCDebug(lcTrace, "save_package_stop ok!!!");
}

void interface::data_proc_pause()
{
    save_package_stop();
    qCDebug(lcTrace, "data_package_stop ok!!!");
    {
        std::lock_guard<std::mutex> lock(mtx);
        stopFlag.store(true);
        // Replayed packets are all in the store already; live packets are not yet, and the
        // replay after the pause shows them only if they get there first.
        s_buffer.clear();
        pausing = true;
    }
    cv_consumer.notify_all();
    s_cv_producer.notify_all();

    // The worker takes no more packets: it ends after the one it is decoding.
    waitForEnd();
    stopFlag.store(false);
    {
        // The worker has ended: store what is queued now, undecoded, so that the replay shows
        // it. Packets that arrive after this wait for the restarted worker.
        std::lock_guard<std::mutex> lock(mtx);
        for (; !buffer.empty(); buffer.pop_front()) {
            const DataPacket& p = buffer.front();
            if (p.kind == DataPacket::Packet)
                capture.append(p.bytes(), uint32_t(p.size), p.timestamp);
            liveTaken(p);
        }
        pausing = false;
    }
    cv_producer.notify_all();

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
    closeLiveIntake();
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
    dataParser.reset(new dataParse());
    devicesVersion = 0;
    applyFilterSettings(settings);
}

void interface::drainQueues()
{
    Q_ASSERT(!isRunning());
    {
        std::lock_guard<std::mutex> lock(mtx);
        stopFlag.store(true);
    }
    d_consumer();
    stopFlag.store(false);
}
