// The two bounded packet queues and their producers.
#include "packetqueue.h"

#include <QtGlobal>

#include <cstring>

std::deque<DataPacket> buffer;
std::deque<DataPacket> s_buffer;
std::mutex mtx;
std::condition_variable cv_producer;
std::condition_variable s_cv_producer;
std::condition_variable cv_consumer;
bool saveDataFlag = false;

static std::atomic<bool> longPacketWarned{false};
// Trivially destructible: a library thread left running at exit may still read it.
static std::atomic<bool> liveIntakeShut{false};
static std::atomic<int64_t> liveAllowance{INT64_MAX};  // written under mtx
static std::atomic<int> liveWaiting{0};
static std::atomic<uint64_t> liveDroppedCount{0};
static std::atomic<uint64_t> liveLongBytes{0};  // heap bytes of the queued live packets

void rearmLongPacketWarning()
{
    longPacketWarned.store(false, std::memory_order_relaxed);
}

// The copy is made before the lock is taken, so a producer holds the lock only to push.
static DataPacket copyPacket(const unsigned char* bytes, uint64_t size, uint64_t timestamp)
{
    if (size > kPacketBufferBytes) {
        if (!longPacketWarned.exchange(true, std::memory_order_relaxed))
            qWarning("packet of %llu bytes cut to %llu bytes (further long packets are cut "
                     "without a message)",
                     static_cast<unsigned long long>(size),
                     static_cast<unsigned long long>(kPacketBufferBytes));
        size = kPacketBufferBytes;
    }
    DataPacket p;
    unsigned char* to = p.inlineBytes;
    if (size > DataPacket::kInlineBytes) {
        p.data.reset(new unsigned char[size]);
        to = p.data.get();
    }
    if (size)
        std::memcpy(to, bytes, size);
    p.copied = true;
    p.size = size;
    p.timestamp = timestamp;
    return p;
}

static bool push(std::deque<DataPacket>& queue, std::condition_variable& cv, DataPacket&& p,
                 const std::atomic<bool>* cancel)
{
    {
        std::unique_lock<std::mutex> lock(mtx);
        const auto room = [&] { return queue.size() < kQueueCapacity || (cancel && cancel->load()); };
        if (!room()) {
            std::atomic<int>* waiting = &queue == &buffer ? &liveWaiting : nullptr;
            if (waiting)
                waiting->fetch_add(1);
            cv.wait(lock, room);
            if (waiting)
                waiting->fetch_sub(1);
        }
        if (cancel && cancel->load())
            return false;
        queue.push_back(std::move(p));
    }
    cv_consumer.notify_one();
    return true;
}

void producer(const unsigned char* bytes, uint64_t size, uint64_t timestamp)
{
    if (liveIntakeShut.load()) {
        liveDroppedCount.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    DataPacket p = copyPacket(bytes, size, timestamp);
    const uint64_t heap = p.data ? p.size : 0;
    {
        std::unique_lock<std::mutex> lock(mtx);
        // Room in the queue and in the allowance, or a closed intake.
        const auto go = [] {
            return liveIntakeShut.load()
                   || (buffer.size() < kQueueCapacity && liveAllowance.load(std::memory_order_relaxed) > 0);
        };
        if (!go()) {
            liveWaiting.fetch_add(1);
            cv_producer.wait(lock, go);
            liveWaiting.fetch_sub(1);
        }
        if (liveIntakeShut.load()) {
            liveDroppedCount.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (liveAllowance.load(std::memory_order_relaxed) != INT64_MAX)
            liveAllowance.fetch_sub(1, std::memory_order_relaxed);
        liveLongBytes.fetch_add(heap, std::memory_order_relaxed);
        buffer.push_back(std::move(p));
    }
    cv_consumer.notify_one();
}

void liveTaken(const DataPacket& p)
{
    if (p.data)
        liveLongBytes.fetch_sub(p.size, std::memory_order_relaxed);
}

uint64_t liveDropped()
{
    return liveDroppedCount.load(std::memory_order_relaxed);
}

uint64_t liveQueueBytes()
{
    size_t entries;
    {
        std::lock_guard<std::mutex> lock(mtx);
        entries = buffer.size();
    }
    return entries * sizeof(DataPacket) + liveLongBytes.load(std::memory_order_relaxed);
}

void producer_capture_end()
{
    DataPacket p;
    p.kind = DataPacket::CaptureEnd;
    push(buffer, cv_producer, std::move(p), nullptr);
}

void closeLiveIntake()
{
    {
        std::lock_guard<std::mutex> lock(mtx);
        liveIntakeShut.store(true);
    }
    cv_producer.notify_all();
}

void openLiveIntake()
{
    std::lock_guard<std::mutex> lock(mtx);
    liveAllowance.store(INT64_MAX, std::memory_order_relaxed);
    liveDroppedCount.store(0, std::memory_order_relaxed);
    liveIntakeShut.store(false);
}

bool liveIntakeClosed()
{
    return liveIntakeShut.load();
}

void setLiveAllowance(int64_t packets)
{
    {
        std::lock_guard<std::mutex> lock(mtx);
        liveAllowance.store(packets, std::memory_order_relaxed);
    }
    cv_producer.notify_all();
}

bool liveProducerWaiting()
{
    return liveWaiting.load() > 0;
}

bool s_producer(const unsigned char* bytes, uint64_t size, uint64_t timestamp,
                const std::atomic<bool>* cancel, uint32_t position)
{
    DataPacket p = copyPacket(bytes, size, timestamp);
    p.position = position;
    return push(s_buffer, s_cv_producer, std::move(p), cancel);
}

bool s_producer_stored(uint32_t position, uint64_t timestamp, const std::atomic<bool>* cancel)
{
    DataPacket p;
    p.position = position;
    p.timestamp = timestamp;
    return push(s_buffer, s_cv_producer, std::move(p), cancel);
}

bool s_producer_marker(DataPacket::Kind kind, const std::atomic<bool>* cancel,
                       std::shared_ptr<const PacketStore> store)
{
    DataPacket p;
    p.kind = kind;
    p.store = std::move(store);
    return push(s_buffer, s_cv_producer, std::move(p), cancel);
}
