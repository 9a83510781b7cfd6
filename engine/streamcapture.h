// A live capture from a pcap or pcapng stream: a FIFO, a pipe, standard input, or a file that
// is still being written.
#pragma once

#include "capturefile.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

class CaptureStore;
class PacketQueue;

class StreamCapture : public QObject
{
    Q_OBJECT

public:
    // The packets go into queue; store (may be null) takes the stream's start time.
    StreamCapture(std::shared_ptr<PacketQueue> queue, CaptureStore* store, QObject* parent = nullptr);
    // Stops a read under way and waits for its thread.
    ~StreamCapture() override;

    // Starts reading path ("-": standard input) on a thread of its own. Its packets go into the
    // queue as the capture library's do; their times count from the first packet's, whose
    // wall-clock time becomes the store's start time. followFile: a regular file is read as it
    // grows, until stop(). False while a read is under way.
    bool start(const QString& path, bool followFile = false);
    // Ends the read: its waits end at once; ended() follows on this object's thread.
    void stop();
    // From start() until ended() was emitted.
    bool running() const { return active; }
    // How the last read ended (valid once ended() was emitted): Ok at the stream's end,
    // Cancelled after stop(), damaged with its warning, or a refusal with its message.
    capturefile::Result result() const;
    // Packets read so far (any thread).
    uint64_t packets() const { return count.load(std::memory_order_relaxed); }

signals:
    void ended();

private:
    Q_INVOKABLE void threadEnded();

    const std::shared_ptr<PacketQueue> queue;
    CaptureStore* const store;
    std::thread thread;
    std::unique_ptr<capturefile::ReadControl> control;
    mutable std::mutex m;
    capturefile::Result last;  // guarded by m
    std::atomic<uint64_t> count{0};
    bool active = false;
};
