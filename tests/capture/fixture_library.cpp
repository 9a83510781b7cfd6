// A capture library for the binding tests. FIXTURE_NO_VERSION, FIXTURE_NO_OPEN and
// FIXTURE_NO_CLOSE leave out one entry point; FIXTURE_OPEN_FAILS makes every open fail.
// FIXTURE_HANG makes the call that the environment's FIXTURE_HANG names ("open" or "close")
// wait until fixture_release() is called, and delivers no packets unless FIXTURE_STREAM is
// set: then an open starts a thread that delivers SOFs until the close (once released) ends it.
#include "tapux.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#ifdef FIXTURE_HANG
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <thread>
#endif

#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
[[maybe_unused]] tapux_device record;
// What the library saw; read by the test while a call may still be out on another thread.
std::mutex seenMutex;
std::string configs;  // every configuration string tapux_open got, comma-separated
int closes = 0;

#ifdef FIXTURE_HANG
// A semaphore, not a condition variable: a call still waiting at exit waits on nothing that
// is destroyed.
sem_t released;
const bool releasedReady = sem_init(&released, 0, 0) == 0;

void hangIfAsked(const char* call)
{
    const char* hang = std::getenv("FIXTURE_HANG");
    if (releasedReady && hang && std::strcmp(hang, call) == 0)
        while (sem_wait(&released) != 0) {}
}

// The delivering thread of FIXTURE_STREAM; never destroyed, so none is left joinable at exit.
std::thread* streamer = nullptr;
std::atomic<bool> streaming{false};
std::atomic<uint64_t> streamed{0};

void startStream(void* context, tapux_packet_cb callback)
{
    if (!std::getenv("FIXTURE_STREAM") || streamer)
        return;
    streaming.store(true);
    streamer = new std::thread([context, callback] {
        uint64_t t = 0;
        while (streaming.load()) {
            const uint8_t sof[3] = {0xA5, 0x01, 0x10};
            callback(context, 0, t += 125000, sof, sizeof sof, 0);
            streamed.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
}

void stopStream()
{
    if (!streamer)
        return;
    streaming.store(false);
    streamer->join();
    delete streamer;
    streamer = nullptr;
}
#endif
}  // namespace

#ifdef FIXTURE_HANG
// Lets one waiting call (or the next one to wait) return.
FIXTURE_EXPORT void fixture_release(void)
{
    sem_post(&released);
}
#endif

#ifndef FIXTURE_NO_VERSION
FIXTURE_EXPORT const char* zt_version(void)
{
    return "fixture 1.0";
}
#endif

#ifndef FIXTURE_NO_OPEN
FIXTURE_EXPORT tapux_device* tapux_open(const char* config, void* context, tapux_packet_cb callback)
{
    {
        std::lock_guard<std::mutex> lock(seenMutex);
        configs += configs.empty() ? config : std::string(",") + config;
    }
#if defined(FIXTURE_OPEN_FAILS)
    (void)context;
    (void)callback;
    return nullptr;
#elif defined(FIXTURE_HANG)
    hangIfAsked("open");
    startStream(context, callback);
    record.speed = 3;
    return &record;
#else
    // A packet and the end-of-capture report, both delivered before open returns.
    const uint8_t sof[3] = {0xA5, 0x01, 0x10};
    callback(context, 0x12, 0x3456789A, sof, sizeof sof, 0);
    callback(context, 0, 0, nullptr, 0, -1);
    record.speed = 40 + int(std::string(config).size());  // distinct from the speed codes
    return &record;
#endif
}
#endif

#ifndef FIXTURE_NO_CLOSE
FIXTURE_EXPORT void tapux_close(void)
{
#ifdef FIXTURE_HANG
    hangIfAsked("close");
    stopStream();
#endif
    std::lock_guard<std::mutex> lock(seenMutex);
    ++closes;
}
#endif

// What the library saw, for the probe to print.
FIXTURE_EXPORT const char* fixture_report(void)
{
    static char text[256];
    std::lock_guard<std::mutex> lock(seenMutex);
    std::snprintf(text, sizeof text, "opens=%s closes=%d", configs.c_str(), closes);
    return text;
}

#ifdef FIXTURE_HANG
// Packets the FIXTURE_STREAM thread has delivered so far.
FIXTURE_EXPORT uint64_t fixture_streamed(void)
{
    return streamed.load();
}
#endif
