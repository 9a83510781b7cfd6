// Loaded by the program in place of the capture library (it sits where the program looks for
// it) and forwards to the real stand-in library, whose path is compiled in. Every packet the
// library hands to the program passes through shimCallback first.
#include "countingshim.h"
#include "tapux.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Holds more than the worker's live queue can, so the prefix hash of every delivery not yet
// in the store is still here.
constexpr uint64_t kWindow = uint64_t(1) << 20;

struct Real {
    decltype(&zt_version) version = nullptr;
    decltype(&tapux_open) open = nullptr;
    decltype(&tapux_close) close = nullptr;
};

const Real& real()
{
    static const Real r = [] {
        Real f;
        void* handle = dlopen(SHIM_REAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::fprintf(stderr, "counting shim: cannot load %s: %s\n", SHIM_REAL_LIBRARY, dlerror());
            std::abort();
        }
        f.version = reinterpret_cast<decltype(&zt_version)>(dlsym(handle, "zt_version"));
        f.open = reinterpret_cast<decltype(&tapux_open)>(dlsym(handle, "tapux_open"));
        f.close = reinterpret_cast<decltype(&tapux_close)>(dlsym(handle, "tapux_close"));
        if (!f.version || !f.open || !f.close) {
            std::fprintf(stderr, "counting shim: %s lacks an entry point\n", SHIM_REAL_LIBRARY);
            std::abort();
        }
        return f;
    }();
    return r;
}

std::mutex gMutex;
uint64_t gDelivered = 0;
uint64_t gPrefix = 0;
std::unique_ptr<uint64_t[]> gPrefixes(new uint64_t[kWindow]());  // gPrefixes[n % kWindow] = H(n)
shim_epoch gEpoch{};
tapux_packet_cb gCallback = nullptr;  // the program's, set by the open that succeeded

int64_t shimCallback(void* context, uint64_t high, uint64_t low, const uint8_t* bytes, uint64_t length, int64_t status)
{
    tapux_packet_cb forward;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        forward = gCallback;
        if (status >= 0) {
            const uint64_t timestamp = (high << 32) | low;
            const uint64_t h = shim_packet_hash(timestamp, bytes, bytes ? size_t(length) : 0);
            if (!gEpoch.has_first) {
                gEpoch.has_first = 1;
                gEpoch.first_timestamp = timestamp;
                gEpoch.first_hash = h;
            }
            gPrefix = gPrefix * SHIM_PRIME + h;
            ++gDelivered;
            gPrefixes[gDelivered % kWindow] = gPrefix;
        }
    }
    return forward ? forward(context, high, low, bytes, length, status) : 0;
}

}  // namespace

SHIM_EXPORT const char* zt_version(void)
{
    return real().version();
}

SHIM_EXPORT tapux_device* tapux_open(const char* config, void* context, tapux_packet_cb callback)
{
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gCallback = callback;
    }
    return real().open(config, context, callback ? &shimCallback : nullptr);
}

SHIM_EXPORT void tapux_close(void)
{
    real().close();
}

SHIM_EXPORT uint64_t shim_delivered(void)
{
    std::lock_guard<std::mutex> lock(gMutex);
    return gDelivered;
}

SHIM_EXPORT void shim_mark(void)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gEpoch = shim_epoch{};
    gEpoch.index = gDelivered;
    gEpoch.prefix = gPrefix;
}

SHIM_EXPORT void shim_current_epoch(shim_epoch* epoch)
{
    std::lock_guard<std::mutex> lock(gMutex);
    *epoch = gEpoch;
}

SHIM_EXPORT int shim_prefix(uint64_t n, uint64_t* hash)
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (n > gDelivered || gDelivered - n >= kWindow)
        return 0;
    *hash = n == 0 ? 0 : gPrefixes[n % kWindow];
    return 1;
}

SHIM_EXPORT uint64_t shim_window(void)
{
    return kWindow;
}
