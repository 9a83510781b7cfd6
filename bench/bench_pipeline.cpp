// The whole pipeline in the real window (offscreen): packets from a producer thread into the
// live queue, or a capture opened and replayed; the worker decodes and emits, the three models
// fill on the GUI thread while the views repaint. Timed until every view is complete.
#include "benchdata.h"
#include "dataparse.h"
#include "interface.h"
#include "mainwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QTreeView>

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

// Counts the paint events of a widget.
class PaintCounter : public QObject
{
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// One window for the whole run, as in the program (a second window in the same process does
// not get its worker going again); Clear empties it between runs. main deletes it at the end.
MainWindow& theWindow()
{
    static MainWindow* window = [] {
        auto* w = new MainWindow();
        w->resize(1400, 900);
        w->show();
        QCoreApplication::processEvents();
        return w;
    }();
    return *window;
}

void runPipeline(benchmark::State& state, const char* profile, bool live)
{
    const std::vector<UsbPacket>& packets = benchdata::corpus(profile, size_t(state.range(0)));
    double bytesPerPacket = 0, paintsPerSecond = 0;
    for (auto _ : state) {
        MainWindow& window = theWindow();
        PaintCounter counter;
        window.findChild<QTreeView*>(QStringLiteral("treeView_RawData"))->viewport()
            ->installEventFilter(&counter);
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
                    producer(p.bytes.data(), uint64_t(p.length), p.timestamp);
                produced = true;
            });
        } else {
            // What Open does once the file is read.
            dataParse::PackageSwap(copy);
            window.filterProc();
        }
        QEventLoop loop;
        QTimer poll;
        poll.setInterval(1);
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (produced && interfaceApi->isIdle())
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
        paintsPerSecond = counter.paints / seconds;
        window.findChild<QTreeView*>(QStringLiteral("treeView_RawData"))->viewport()
            ->removeEventFilter(&counter);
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

// Runs the event loop until the worker is idle and its rows are shown.
void waitUntilComplete()
{
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (interfaceApi->isIdle())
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
    double endPaint = 0, filterReturn = 0, clearReturn = 0, fill = 0;
    for (auto _ : state) {
        MainWindow& window = theWindow();
        auto* view = window.findChild<QTreeView*>(QStringLiteral("treeView_RawData"));
        std::vector<UsbPacket> copy = packets;
        QElapsedTimer clock;
        clock.start();
        dataParse::PackageSwap(copy);
        window.filterProc();
        waitUntilComplete();
        fill = clock.nsecsElapsed() / 1e9;

        clock.restart();
        view->scrollToBottom();
        view->viewport()->repaint();
        endPaint = clock.nsecsElapsed() / 1e6;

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
}

}  // namespace

BENCHMARK(BM_Responsiveness)->Arg(1000000)->Arg(10000000)->UseManualTime()->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// 200 000 packets by default; --benchmark_filter=.../1000000 runs the million-packet target.
BENCHMARK_CAPTURE(BM_PipelineLive, mixed, "mixed")
    ->Arg(200000)->Arg(1000000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PipelineLive, hs_bulk, "hs-bulk")
    ->Arg(200000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PipelineOpen, mixed, "mixed")
    ->Arg(200000)->Arg(1000000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PipelineOpen, hs_bulk, "hs-bulk")
    ->Arg(200000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
