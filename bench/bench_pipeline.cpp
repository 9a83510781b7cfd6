// The whole pipeline in the real window (offscreen): packets from a producer thread into the
// live queue, or a capture opened and replayed; the worker decodes and emits, the three models
// fill on the GUI thread while the views repaint. Timed until every view is complete.
#include "benchdata.h"
#include "benchwindow.h"
#include "capturefile.h"
#include "capturesession.h"
#include "capturestore.h"
#include "dataparse.h"
#include "interface.h"
#include "mainwindow.h"
#include "packetqueue.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include "rowtreeview.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <malloc.h>
#include <thread>

namespace {

using benchwindow::PaintCounter;
using benchwindow::theWindow;

void runPipeline(benchmark::State& state, const char* profile, bool live)
{
    const std::vector<UsbPacket>& packets = benchdata::corpus(profile, size_t(state.range(0)));
    double bytesPerPacket = 0, paintsPerSecond = 0;
    for (auto _ : state) {
        MainWindow& window = theWindow();
        PaintCounter counter;
        window.findChild<RowTreeView*>(QStringLiteral("treeView_RawData"))->viewport()->installEventFilter(&counter);
        std::vector<UsbPacket> copy;
        if (!live)
            copy = packets;
        const size_t before = benchdata::residentBytes();

        QElapsedTimer clock;
        clock.start();
        std::atomic<bool> produced{!live};
        std::thread producerThread;
        if (live) {
            producerThread = std::thread([&] {
                for (const UsbPacket& p : packets)
                    benchwindow::theWindow().captureWorker()->queue().push(p.bytes.data(), uint64_t(p.length),
                                                                           p.timestamp);
                produced = true;
            });
        } else {
            // What Open does once the file is read.
            benchwindow::theWindow().captureSession().store().swap(copy);
            window.filterProc();
        }
        QEventLoop loop;
        QTimer poll;
        poll.setInterval(1);
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (produced && benchwindow::theWindow().captureWorker()->isIdle())
                loop.quit();
        });
        poll.start();
        loop.exec();
        QCoreApplication::sendPostedEvents();
        const double seconds = clock.nsecsElapsed() / 1e9;
        state.SetIterationTime(seconds);
        if (producerThread.joinable())
            producerThread.join();

        bytesPerPacket = double(benchdata::residentBytes() - before) / double(packets.size());
        paintsPerSecond = counter.paints.load() / seconds;
        window.findChild<RowTreeView*>(QStringLiteral("treeView_RawData"))->viewport()->removeEventFilter(&counter);
        window.on_action_clear_triggered();
        QCoreApplication::processEvents();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["bytes_per_packet"] = bytesPerPacket;
    state.counters["repaints_per_s"] = paintsPerSecond;
}

void BM_PipelineLive(benchmark::State& state, const char* profile)
{
    runPipeline(state, profile, true);
}

void BM_PipelineOpen(benchmark::State& state, const char* profile)
{
    runPipeline(state, profile, false);
}

// File > Open of a pcap in the real window: how long openFile() holds the window's thread (the
// file is read on a thread of its own), the longest the window's event loop went without
// turning during the whole open (a 1 ms timer's largest gap), the time until the file is read
// and until all three views are complete.
void BM_PipelineOpenFile(benchmark::State& state, const char* profile)
{
    const size_t n = size_t(state.range(0));
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("%1-%2.pcap").arg(QLatin1String(profile)).arg(n));
    if (!QFileInfo::exists(path)) {
        const std::vector<UsbPacket> packets = synth::generate(*synth::findProfile(profile), 1, n);
        if (!capturefile::writeCapture(path, packets, capturefile::Format::Pcap).ok()) {
            state.SkipWithError("the capture file could not be written");
            return;
        }
    }
    // The generated packets' heap goes back to the system, so that the memory figure is the
    // open's own.
    malloc_trim(0);
    double heldMs = 0, longestGapMs = 0, readSeconds = 0, bytesPerPacket = 0;
    for (auto _ : state) {
        MainWindow& window = theWindow();
        const size_t before = benchdata::residentBytes();
        QElapsedTimer clock, tick;
        bool read = false;
        const QMetaObject::Connection done = QObject::connect(&window, &MainWindow::fileOpened, &window, [&](bool) {
            readSeconds = clock.nsecsElapsed() / 1e9;
            read = true;
        });
        QEventLoop loop;
        QTimer poll;
        poll.setInterval(1);
        longestGapMs = 0;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            longestGapMs = std::max(longestGapMs, tick.nsecsElapsed() / 1e6);
            tick.restart();
            if (read && benchwindow::theWindow().captureWorker()->isIdle())
                loop.quit();
        });
        clock.start();
        window.openFile(path);
        heldMs = clock.nsecsElapsed() / 1e6;
        tick.start();
        poll.start();
        loop.exec();
        QCoreApplication::sendPostedEvents();
        state.SetIterationTime(clock.nsecsElapsed() / 1e9);
        QObject::disconnect(done);
        bytesPerPacket = double(benchdata::residentBytes() - before) / double(n);
        window.on_action_clear_triggered();
        QCoreApplication::processEvents();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["open_returns_ms"] = heldMs;
    state.counters["longest_stall_ms"] = longestGapMs;
    state.counters["read_s"] = readSeconds;
    state.counters["bytes_per_packet"] = bytesPerPacket;
}

// Runs the event loop until the worker is idle and its rows are shown.
void waitUntilComplete()
{
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (benchwindow::theWindow().captureWorker()->isIdle())
            loop.quit();
    });
    poll.start();
    loop.exec();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// With N packets held and shown: the end of the packet view painted (Ctrl+End), and how long
// a filter change and Clear keep the user waiting before control returns.
void BM_Responsiveness(benchmark::State& state)
{
    const std::vector<UsbPacket>& packets = benchdata::corpus("mixed", size_t(state.range(0)));
    double endPaint = 0, filterReturn = 0, clearReturn = 0, fill = 0, layout = 0;
    for (auto _ : state) {
        MainWindow& window = theWindow();
        auto* view = window.findChild<RowTreeView*>(QStringLiteral("treeView_RawData"));
        std::vector<UsbPacket> copy = packets;
        QElapsedTimer clock;
        clock.start();
        benchwindow::theWindow().captureSession().store().swap(copy);
        window.filterProc();
        waitUntilComplete();
        fill = clock.nsecsElapsed() / 1e9;

        clock.restart();
        view->scrollToBottom();
        view->viewport()->repaint();
        endPaint = clock.nsecsElapsed() / 1e6;

        // What every insertion of top-level rows costs the view: it lays out all of them.
        clock.restart();
        view->doItemsLayout();
        layout = clock.nsecsElapsed() / 1e6;

        clock.restart();
        window.filterProc();
        filterReturn = clock.nsecsElapsed() / 1e6;
        waitUntilComplete();

        clock.restart();
        window.on_action_clear_triggered();
        clearReturn = clock.nsecsElapsed() / 1e6;
        QCoreApplication::processEvents();
        state.SetIterationTime(fill);
    }
    state.counters["fill_s"] = fill;
    state.counters["end_paint_ms"] = endPaint;
    state.counters["filter_return_ms"] = filterReturn;
    state.counters["clear_return_ms"] = clearReturn;
    state.counters["layout_ms"] = layout;
}

}  // namespace

BENCHMARK(BM_Responsiveness)
    ->Arg(1000000)
    ->Arg(10000000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// 200 000 packets by default; --benchmark_filter=.../1000000 runs the million-packet target.
BENCHMARK_CAPTURE(BM_PipelineLive, mixed, "mixed")
    ->Arg(200000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PipelineLive, hs_bulk, "hs-bulk")
    ->Arg(200000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PipelineOpen, mixed, "mixed")
    ->Arg(200000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PipelineOpen, hs_bulk, "hs-bulk")
    ->Arg(200000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PipelineOpenFile, mixed, "mixed")
    ->Arg(200000)
    ->Arg(1000000)
    ->Arg(10000000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PipelineOpenFile, hs_bulk, "hs-bulk")
    ->Arg(1000000)
    ->Arg(10000000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
