// A live pcap stream into the real window (offscreen), as `buslens -i FIFO` takes it: the
// packets of a buslens-synth profile are written into a FIFO at their recorded pace (each
// packet once the wall clock has reached its time since the first packet) by a thread of this
// program, and the window's stream capture takes them through the live queue, the store, the
// worker and the three views.
//
//   BM_StreamRealRate/hs-bulk/1000000   10^6 hs-bulk packets (about 3.6 s of bus time)
//
// Counters: packets_per_s (stored packets over the time from the first byte written to the
// last packet stored), recorded_per_s (the profile's own rate), behind_ms (how late the
// writer's last write was against its packet's time: the reader holding the FIFO up),
// drain_ms (from the last write until every packet is stored), missing (packets written and
// not stored: 0 means packet for packet).
#include "benchdata.h"
#include "benchwindow.h"
#include "capturefile.h"
#include "capturesession.h"
#include "capturestore.h"
#include "dataparse.h"
#include "interface.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

void BM_StreamRealRate(benchmark::State& state)
{
    const size_t n = size_t(state.range(0));
    const std::vector<UsbPacket>& packets = benchdata::corpus("hs-bulk", n);
    QTemporaryDir dir;
    const QString file = dir.filePath("stream.pcap");
    if (!capturefile::writePcap(file, packets).ok()) {
        state.SkipWithError("the pcap could not be written");
        return;
    }
    QFile f(file);
    f.open(QIODevice::ReadOnly);
    const QByteArray bytes = f.readAll();
    // Where each packet's record ends in the file, to pace the writes.
    std::vector<size_t> ends;
    ends.reserve(n);
    for (size_t at = 24; at + 16 <= size_t(bytes.size());) {
        at += 16 + qFromLittleEndian<quint32>(bytes.constData() + at + 8);
        ends.push_back(at);
    }
    const QString fifo = dir.filePath("stream.fifo");
    mkfifo(QFile::encodeName(fifo).constData(), 0600);
    MainWindow& window = benchwindow::theWindow();

    for (auto _ : state) {
        window.startLiveInput(fifo);
        Clock::time_point started, lastWrite;
        double behindMs = 0;
        std::thread writer([&] {
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY);
            started = Clock::now();
            const uint64_t t0 = packets.front().timestamp;
            size_t written = 0;
            for (size_t i = 0; i < ends.size(); i += 64) {
                const size_t last = std::min(i + 63, ends.size() - 1);
                const auto due = started + std::chrono::nanoseconds(packets[i].timestamp - t0);
                std::this_thread::sleep_until(due);
                const size_t upTo = ends[last];
                while (written < upTo) {
                    const ssize_t w = ::write(fd, bytes.constData() + written, upTo - written);
                    if (w <= 0)
                        break;
                    written += size_t(w);
                }
                behindMs = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
            }
            lastWrite = Clock::now();
            ::close(fd);
        });
        while (window.liveSourceRunning() || !benchwindow::theWindow().captureWorker()->isIdle())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const auto stored = Clock::now();
        writer.join();
        const double seconds = std::chrono::duration<double>(stored - started).count();
        state.SetIterationTime(seconds);
        const double kept = double(benchwindow::theWindow().captureSession().store().size());
        state.counters["packets_per_s"] = kept / seconds;
        state.counters["recorded_per_s"] =
            double(n) / (double(packets.back().timestamp - packets.front().timestamp) / 1e9);
        state.counters["behind_ms"] = behindMs;
        state.counters["drain_ms"] = std::chrono::duration<double, std::milli>(stored - lastWrite).count();
        state.counters["missing"] = double(n) - kept;
    }
}

}  // namespace

BENCHMARK(BM_StreamRealRate)
    ->Name("BM_StreamRealRate/hs-bulk")
    ->Arg(1000000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
