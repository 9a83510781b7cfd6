// The stand-in capture library: C entry points, its settings, and the capture thread that plays
// the bus model (or a recorded capture) in real time through the packet callback.
#include "tapux.h"
#include "busmodel.h"
#include "capturefile.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#define TAPUX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

constexpr const char* kVersion = "vidadezova 1.0.0 (bus model stand-in)";

struct Settings {
    std::string replay;    // capture file to play instead of the model
    double speedup = 1.0;  // bus time per wall-clock time
    bool unpaced = false;  // as fast as the callback takes them
    uint64_t packets = 0;  // end the capture after this many; 0 never
    busmodel::Profile profile = busmodel::Profile::Mixed;
    uint64_t seed = 1;
};

void ignored(const char* name, const char* value, const char* why, const char* fallback)
{
    std::fprintf(stderr, "vidadezova: ignoring %s=\"%s\": %s; using %s\n", name, value, why, fallback);
}

bool parseUnsigned(const char* text, uint64_t* out)
{
    if (!*text || !std::strchr("0123456789", text[0]))
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno || *end)
        return false;
    *out = v;
    return true;
}

// Every setting is optional; a malformed one is reported and its default kept.
Settings readSettings()
{
    Settings s;
    if (const char* v = std::getenv("VIDADEZOVA_REPLAY"))
        s.replay = v;
    if (const char* v = std::getenv("VIDADEZOVA_SPEEDUP")) {
        char* end = nullptr;
        errno = 0;
        const double f = std::strtod(v, &end);
        if (std::strcmp(v, "max") == 0)
            s.unpaced = true;
        else if (!*v || errno || *end || !std::isfinite(f) || f <= 0)
            ignored("VIDADEZOVA_SPEEDUP", v, "expected a positive number or \"max\"", "1");
        else
            s.speedup = f;
    }
    if (const char* v = std::getenv("VIDADEZOVA_PACKETS")) {
        uint64_t n = 0;
        if (!parseUnsigned(v, &n) || n == 0)
            ignored("VIDADEZOVA_PACKETS", v, "expected a packet count of 1 or more", "no limit");
        else
            s.packets = n;
    }
    if (const char* v = std::getenv("VIDADEZOVA_PROFILE")) {
        if (!busmodel::profileFromName(v, &s.profile))
            ignored("VIDADEZOVA_PROFILE", v, "expected \"mixed\", \"bulk\", \"interrupt\" or \"nak-storm\"", "mixed");
    }
    if (const char* v = std::getenv("VIDADEZOVA_SEED")) {
        if (!parseUnsigned(v, &s.seed)) {
            ignored("VIDADEZOVA_SEED", v, "expected a whole number", "1");
            s.seed = 1;
        }
    }
    return s;
}

class Capture
{
public:
    Capture(busmodel::Speed busSpeed, Settings captureSettings, void* callbackContext, tapux_packet_cb packetCallback)
        : speed(busSpeed), settings(std::move(captureSettings)), context(callbackContext), callback(packetCallback)
    {
        if (!this->settings.replay.empty()) {
            const capturefile::Result r =
                capturefile::readCapture(QString::fromLocal8Bit(this->settings.replay.c_str()), recorded);
            if (!r.ok()) {
                std::fprintf(stderr, "vidadezova: cannot replay \"%s\": %s; simulating the bus\n",
                             this->settings.replay.c_str(), qPrintable(r.message));
                this->settings.replay.clear();
            } else {
                replaying = true;
            }
        }
        start = Clock::now();
        wallStart = std::chrono::system_clock::now();
        thread = std::thread(&Capture::run, this);
    }

    // At exit a capture still running is stopped rather than left to a destroyed process.
    ~Capture()
    {
        requestStop();
        if (thread.joinable()) {
            if (onCaptureThread())
                thread.detach();
            else
                thread.join();
        }
    }

    // Safe from any thread but the capture thread itself.
    void stopAndJoin()
    {
        requestStop();
        if (thread.joinable())
            thread.join();
    }

    void requestStop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
    }

    bool onCaptureThread() const { return std::this_thread::get_id() == thread.get_id(); }
    // The wall-clock time of the start, which the packets' times count from.
    uint64_t startedNanos() const
    {
        return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(wallStart.time_since_epoch()).count());
    }

private:
    // Waits until the wall clock reaches t; false when asked to stop meanwhile.
    bool waitUntil(Clock::time_point t)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return !wake.wait_until(lock, t, [this] { return stopping.load(); });
    }

    // Looked at before every packet: a load, not a lock (it is set under the lock, for the wait).
    bool stopRequested() const { return stopping.load(std::memory_order_acquire); }

    void run()
    {
        busmodel::Options options;
        options.speed = speed;
        options.profile = settings.profile;
        options.seed = settings.seed;
        // Times count from the start of the capture, as capture hardware counts them.
        options.startTime = 0;
        std::unique_ptr<busmodel::BusModel> model;
        if (!replaying)
            model = std::make_unique<busmodel::BusModel>(options);

        uint64_t delivered = 0;
        size_t index = 0;
        uint64_t first = 0;
        for (;;) {
            uint64_t timestamp;
            const std::vector<uint8_t>* bytes;
            if (replaying) {
                if (index == recorded.size())
                    break;
                timestamp = recorded[index].timestamp;
                bytes = &recorded[index].bytes;
                if (index++ == 0)
                    first = timestamp;
            } else {
                const busmodel::Packet& p = model->next();
                timestamp = p.timestamp;
                bytes = &p.bytes;
                if (delivered == 0)
                    first = timestamp;
            }
            if (!settings.unpaced) {
                const double offset = timestamp > first ? double(timestamp - first) / settings.speedup : 0.0;
                Clock::time_point due = start + std::chrono::nanoseconds(int64_t(offset));
                const Clock::time_point now = Clock::now();
                if (due > now) {
                    // Sleep in steps of at least a millisecond: packets closer together
                    // than that go out as one burst.
                    due = std::max(due, now + std::chrono::milliseconds(1));
                    if (!waitUntil(due))
                        return;
                }
            }
            if (stopRequested())
                return;
            // A replayed capture starts at 0 too, however its file counted.
            if (replaying)
                timestamp = timestamp > first ? timestamp - first : 0;
            callback(context, timestamp >> 32, timestamp & 0xFFFFFFFFu, bytes->data(), bytes->size(), 0);
            if (settings.packets && ++delivered >= settings.packets)
                break;
            if (!settings.packets)
                ++delivered;
        }
        // The end of the capture: the packet limit, or the end of the replayed file.
        if (!stopRequested())
            callback(context, 0, 0, nullptr, 0, -1);
    }

    const busmodel::Speed speed;
    Settings settings;
    void* const context;
    const tapux_packet_cb callback;
    bool replaying = false;
    std::vector<UsbPacket> recorded;
    Clock::time_point start;
    std::chrono::system_clock::time_point wallStart;
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

std::mutex gMutex;
std::unique_ptr<Capture> gCapture;
// A capture closed from inside its own callback: stopped, joined by the next open or close.
std::unique_ptr<Capture> gRetired;
tapux_device gDevice;

void reapRetired()
{
    if (gRetired && !gRetired->onCaptureThread()) {
        gRetired->stopAndJoin();
        gRetired.reset();
    }
}

}  // namespace

TAPUX_EXPORT const char* zt_version(void)
{
    return kVersion;
}

TAPUX_EXPORT tapux_device* tapux_open(const char* config, void* context, tapux_packet_cb callback)
{
    busmodel::Speed speed;
    if (!config || !callback)
        return nullptr;
    if (std::strcmp(config, "<speed,HS") == 0)
        speed = busmodel::Speed::High;
    else if (std::strcmp(config, "<speed,FS") == 0)
        speed = busmodel::Speed::Full;
    else if (std::strcmp(config, "<speed,LS") == 0)
        speed = busmodel::Speed::Low;
    else {
        std::fprintf(stderr, "vidadezova: unknown configuration \"%s\"\n", config);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(gMutex);
    reapRetired();
    if (gCapture) {
        std::fprintf(stderr, "vidadezova: a capture is already running\n");
        return nullptr;
    }
    gCapture = std::make_unique<Capture>(speed, readSettings(), context, callback);
    std::memset(&gDevice, 0, sizeof gDevice);
    std::snprintf(gDevice.name, sizeof gDevice.name, "vidadezova %s speed", busmodel::speedName(speed));
    gDevice.speed = int32_t(speed);
    gDevice.started = gCapture->startedNanos();
    return &gDevice;
}

TAPUX_EXPORT void tapux_close(void)
{
    std::lock_guard<std::mutex> lock(gMutex);
    reapRetired();
    if (!gCapture)
        return;
    if (gCapture->onCaptureThread()) {
        // Called from the callback: the thread cannot wait for itself. It stops before its
        // next callback, and the next open or close joins it.
        gCapture->requestStop();
        gRetired = std::move(gCapture);
        return;
    }
    gCapture->stopAndJoin();
    gCapture.reset();
}

static_assert(offsetof(tapux_device, speed) == 32, "the speed sits at byte offset 32");
static_assert(offsetof(tapux_device, started) == 40, "the start time sits at byte offset 40");
