// A live capture from a pcap or pcapng stream, read on a thread of its own into the live queue.
#include "streamcapture.h"

#include "capturestore.h"
#include "packetqueue.h"

#include <vector>

namespace {

// Hands each packet to the live queue, its time counted from the first packet's.
class LiveSink : public capturefile::PacketSink
{
public:
    LiveSink(PacketQueue& packetQueue, CaptureStore* captureStore, std::atomic<uint64_t>& packets)
        : queue(packetQueue), store(captureStore), count(packets)
    {}

    uint8_t* room(uint32_t n) override
    {
        if (scratch.size() < n)
            scratch.resize(n);
        return scratch.data();
    }
    void add(uint32_t n, uint64_t wallTime, int32_t) override
    {
        if (!started) {
            started = true;
            start = wallTime;
            if (store)
                store->setStartTime(start);
        }
        // A packet stamped before the first one is taken as at the start.
        queue.push(scratch.data(), n, wallTime >= start ? wallTime - start : 0);
        count.fetch_add(1, std::memory_order_relaxed);
    }

private:
    std::vector<uint8_t> scratch = std::vector<uint8_t>(4096);
    PacketQueue& queue;
    CaptureStore* const store;
    std::atomic<uint64_t>& count;
    bool started = false;
    uint64_t start = 0;
};

}  // namespace

StreamCapture::StreamCapture(std::shared_ptr<PacketQueue> packetQueue, CaptureStore* captureStore, QObject* parent)
    : QObject(parent), queue(std::move(packetQueue)), store(captureStore)
{}

StreamCapture::~StreamCapture()
{
    stop();
    if (thread.joinable())
        thread.join();
}

bool StreamCapture::start(const QString& path, bool followFile)
{
    if (active)
        return false;
    if (thread.joinable())
        thread.join();
    active = true;
    count.store(0);
    control = std::make_unique<capturefile::ReadControl>();
    capturefile::ReadControl* c = control.get();
    thread = std::thread([this, path, followFile, c] {
        LiveSink sink(*queue, store, count);
        const capturefile::Result r = capturefile::readStream(path, sink, *c, followFile);
        // After the stream's last packet: what its decoding holds is settled.
        queue->pushCaptureEnd();
        {
            std::lock_guard<std::mutex> lock(m);
            last = r;
        }
        // By the slot's name: Qt makes and reads the queued call itself.
        QMetaObject::invokeMethod(this, "threadEnded", Qt::QueuedConnection);
    });
    return true;
}

void StreamCapture::stop()
{
    if (control)
        control->cancel();
}

capturefile::Result StreamCapture::result() const
{
    std::lock_guard<std::mutex> lock(m);
    return last;
}

void StreamCapture::threadEnded()
{
    if (thread.joinable())
        thread.join();
    active = false;
    emit ended();
}
