// The timeline's summary: building it as packets are decoded (through the collector, as the
// worker does), its memory, the reads of a redraw (every lane over 1920 columns) and the whole
// redraw of the Timeline view, at 10^7 and 10^8 packets of the bus model.
#include "benchdata.h"
#include "benchwindow.h"
#include "capturesession.h"
#include "capturestore.h"
#include "dataparse.h"
#include "interface.h"
#include "packetfacts.h"
#include "synthprofile.h"
#include "timelinecollector.h"
#include "timelinedock.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWheelEvent>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

uint8_t kindOf(const std::vector<uint8_t>& b)
{
    const int len = int(b.size());
    if (dataParse::isToken(b.data(), len))
        return PacketFacts::Token;
    if (dataParse::isData(b.data(), len))
        return PacketFacts::Data;
    return PacketFacts::Handshake;
}

struct Built {
    std::string profile;
    size_t packets = 0;
    CaptureStore capture;  // the store the view shows: the summary is of its current store
    std::unique_ptr<TimelineCollector> collector;
    double addSeconds = 0;   // in TimelineSummary::add alone
    double factSeconds = 0;  // making the facts (CRC checks included)
    size_t residentGrowth = 0;
};

// One summary at a time is kept: the 10^8 one alone takes hundreds of megabytes.
Built& built(const char* profile, size_t n)
{
    static Built b;
    if (b.collector && b.profile == profile && b.packets == n)
        return b;
    b.collector.reset();
    const size_t before = benchdata::residentBytes();
    b.collector = std::make_unique<TimelineCollector>();
    // The view shows the summary of the current store only.
    const PacketStore* store = b.capture.current().get();
    b.profile = profile;
    b.packets = n;
    b.addSeconds = b.factSeconds = 0;
    const synth::ProfileSetting* setting = synth::findProfile(profile);
    busmodel::Options options;
    options.speed = setting->speed;
    options.profile = setting->profile;
    options.seed = 1;
    busmodel::BusModel model(options);
    std::vector<busmodel::Packet> group(4096);
    std::vector<PacketFacts> facts(4096);
    PacketFacts lastToken;
    for (size_t done = 0; done < n;) {
        const size_t k = std::min(group.size(), n - done);
        for (size_t i = 0; i < k; ++i)
            group[i] = model.next();
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < k; ++i) {
            const busmodel::Packet& p = group[i];
            facts[i] = PacketFacts::of(p.bytes.data(), uint32_t(p.bytes.size()), p.timestamp, uint32_t(done + i),
                                       kindOf(p.bytes), lastToken);
        }
        const auto t1 = std::chrono::steady_clock::now();
        b.collector->packetsDecoded(facts.data(), k, store);
        const auto t2 = std::chrono::steady_clock::now();
        b.factSeconds += std::chrono::duration<double>(t1 - t0).count();
        b.addSeconds += std::chrono::duration<double>(t2 - t1).count();
        done += k;
    }
    b.collector->workerIdle();
    const size_t after = benchdata::residentBytes();
    b.residentGrowth = after > before ? after - before : 0;
    return b;
}

// Building: time per packet in the summary's add and in making the facts; memory per packet.
void BM_TimelineBuild(benchmark::State& state, const char* profile)
{
    const size_t n = size_t(state.range(0));
    for (auto _ : state) {
        static_cast<void>(_);
        Built& b = built(profile, n);
        size_t held = 0;
        int lanes = 0;
        double span = 0;
        b.collector->read([&](const TimelineSummary& s) {
            held = s.bytesHeld();
            lanes = s.laneCount();
            span = double(s.lastTime() - s.firstTime()) / 1e9;
        });
        state.SetIterationTime(b.addSeconds);
        state.counters["add_ns_per_packet"] = b.addSeconds * 1e9 / double(n);
        state.counters["facts_ns_per_packet"] = b.factSeconds * 1e9 / double(n);
        state.counters["bytes_held_per_packet"] = double(held) / double(n);
        state.counters["rss_growth_per_packet"] = double(b.residentGrowth) / double(n);
        state.counters["lanes"] = lanes;
        state.counters["capture_s"] = span;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

void columnsOf(benchmark::State& state, const TimelineSummary& s, int zoom);

// A redraw's reads: every lane's 1920 columns over the stretch shown. zoom 0: the whole capture;
// 1: a thousandth of it in its middle; 2: one millisecond in its middle.
void BM_TimelineColumns(benchmark::State& state, const char* profile)
{
    const size_t n = size_t(state.range(0));
    const int zoom = int(state.range(1));
    Built& b = built(profile, n);
    b.collector->read([&](const TimelineSummary& s) { columnsOf(state, s, zoom); });
}

void columnsOf(benchmark::State& state, const TimelineSummary& s, int zoom)
{
    const double span = double(s.lastTime() - s.firstTime()) + 1;
    const double middle = double(s.firstTime()) + span / 2;
    const double shown = zoom == 0 ? span : zoom == 1 ? span / 1000 : 1e6;
    const double t0 = zoom == 0 ? double(s.firstTime()) : middle - shown / 2;
    constexpr int kColumns = 1920;
    std::vector<TimelineColumn> cols(kColumns);
    double sink = 0;
    for (auto _ : state) {
        static_cast<void>(_);
        for (int lane = 0; lane < s.laneCount(); ++lane) {
            std::fill(cols.begin(), cols.end(), TimelineColumn());
            s.columns(lane, t0, shown / kColumns, kColumns, cols.data());
            sink += cols[kColumns / 2].packets;
        }
        benchmark::DoNotOptimize(sink);
    }
    state.counters["lanes"] = s.laneCount();
}

// The whole redraw of a 1920-column view 400 pixels high (labels, bus load, lanes, marks),
// rendered into an image; zoom as above.
void BM_TimelinePaint(benchmark::State& state, const char* profile)
{
    const size_t n = size_t(state.range(0));
    const int zoom = int(state.range(1));
    Built& b = built(profile, n);
    TimelineView view(b.collector.get(), b.capture);
    view.resize(1920 + TimelineView::kLabelWidth, 400);
    QImage image(view.size(), QImage::Format_RGB32);
    view.render(&image);  // fits the whole capture
    const double t0 = view.startTime(), ns = view.nsPerPixel();
    if (zoom > 0) {
        // Zoomed around the middle by wheel steps: a thousandth, or one millisecond, of the capture.
        const double shown = zoom == 1 ? ns * 1920 / 1000 : 1e6;
        const QPoint at(TimelineView::kLabelWidth + 960, 200);
        const double steps = std::log(ns * 1920 / shown) / std::log(1.25);
        QWheelEvent wheel(at, at, QPoint(), QPoint(0, int(std::lround(steps * 120))), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(&view, &wheel);
    }
    for (auto _ : state) {
        static_cast<void>(_);
        view.render(&image);
    }
    state.counters["ns_per_pixel"] = view.nsPerPixel();
    benchmark::DoNotOptimize(t0);
}

// What the timeline costs the window's Open (the worker's rebuild of the views from the store,
// until the worker is idle): with the Timeline dock's observer (1) and without it (0).
void BM_TimelineOpenCost(benchmark::State& state, const char* profile)
{
    const std::vector<UsbPacket>& packets = benchdata::corpus(profile, size_t(state.range(0)));
    const bool timeline = state.range(1) != 0;
    MainWindow& window = benchwindow::theWindow();
    TimelineDock* dock = window.findChild<TimelineDock*>();
    if (!timeline)
        benchwindow::theWindow().captureWorker()->removePacketObserver(dock->summary());
    for (auto _ : state) {
        static_cast<void>(_);
        std::vector<UsbPacket> copy = packets;
        QElapsedTimer clock;
        clock.start();
        benchwindow::theWindow().captureSession().store().swap(copy);
        window.filterProc();
        QEventLoop loop;
        QTimer poll;
        poll.setInterval(1);
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (benchwindow::theWindow().captureWorker()->isIdle())
                loop.quit();
        });
        poll.start();
        loop.exec();
        state.SetIterationTime(clock.nsecsElapsed() / 1e9);
        window.on_action_clear_triggered();
        QCoreApplication::processEvents();
    }
    if (!timeline)
        benchwindow::theWindow().captureWorker()->addPacketObserver(dock->summary());
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK_CAPTURE(BM_TimelineOpenCost, mixed, "mixed")
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TimelineOpenCost, hs_bulk, "hs-bulk")
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One summary is kept at a time: the benchmarks of one size run together.
BENCHMARK_CAPTURE(BM_TimelineBuild, mixed, "mixed")
    ->Arg(10000000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TimelineColumns, mixed, "mixed")
    ->Args({10000000, 0})
    ->Args({10000000, 1})
    ->Args({10000000, 2})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TimelinePaint, mixed, "mixed")
    ->Args({10000000, 0})
    ->Args({10000000, 1})
    ->Args({10000000, 2})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TimelineBuild, mixed, "mixed")
    ->Arg(100000000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TimelineColumns, mixed, "mixed")
    ->Args({100000000, 0})
    ->Args({100000000, 1})
    ->Args({100000000, 2})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TimelinePaint, mixed, "mixed")
    ->Args({100000000, 0})
    ->Args({100000000, 1})
    ->Args({100000000, 2})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TimelineBuild, hs_bulk, "hs-bulk")
    ->Arg(10000000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TimelinePaint, hs_bulk, "hs-bulk")->Args({10000000, 0})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TimelineBuild, fs_enum_int, "fs-enum-int")
    ->Arg(10000000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TimelinePaint, fs_enum_int, "fs-enum-int")->Args({10000000, 0})->Unit(benchmark::kMillisecond);
