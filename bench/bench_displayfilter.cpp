// The display filter over a long capture already shown: how long applying an expression keeps
// the caller (the window's thread) before it returns, how long its steps take until the packet
// and transfers views show what it matches, with a tree view on each model, and the longest
// step (the filter's steps that the window's own timer runs between them are not seen here).
#include "benchdata.h"
#include "capturesession.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "displayfilter.h"
#include "interface.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include "rowtreeview.h"

#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

// A capture session showing the mixed profile's first n packets, as the window shows an
// opened file: the store replayed by the worker into the session's three models.
struct Shown {
    CaptureSession session;
    RowFeed* feed = &session.feed();
    std::unique_ptr<RowTreeView> views[2];
    size_t packets = 0;
};

Shown& shown(size_t n)
{
    // One capture held at a time; its views go before the application does.
    static std::unique_ptr<Shown> held;
    static bool dropped = [] {
        qAddPostRoutine([] { held.reset(); });
        return true;
    }();
    (void)dropped;
    if (held && held->packets == n)
        return *held;
    held.reset();
    held = std::make_unique<Shown>();
    Shown* s = held.get();
    for (const UsbPacket& p : benchdata::corpus("mixed", n))
        s->session.store().append(p.bytes.data(), uint32_t(p.length), p.timestamp);
    s->session.rebuild();
    s->session.waitUntilShown();
    const std::shared_ptr<PacketStore> store = s->session.store().current();
    for (int v = 0; v < 2; ++v) {
        s->views[v] = std::make_unique<RowTreeView>();
        s->views[v]->setUniformRowHeights(true);
        s->views[v]->setModel(&s->session.model(v));
        s->views[v]->resize(800, 600);
        s->views[v]->show();
    }
    s->packets = store->size();
    return *s;  // store->size() == n
}

void BM_FilterApply(benchmark::State& state, const char* expression)
{
    Shown& s = shown(size_t(state.range(0)));
    const auto program = displayfilter::Program::compile(QString::fromLatin1(expression), nullptr);
    double returned = 0, total = 0, longest = 0;
    int steps = 0;
    double matched = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        s.feed->setDisplayFilter(program);
        s.feed->settleFilter();
        returned = clock.nsecsElapsed() / 1e6;
        steps = 0;
        // The steps the window's event loop runs, each about 15 ms, with the events between them
        // (the views' layouts among them); the longest keeps the window's thread longest.
        QElapsedTimer step;
        while (true) {
            step.start();
            const bool caughtUp = s.feed->filterStep(15 * 1000 * 1000);
            longest = std::max(longest, step.nsecsElapsed() / 1e6);
            if (caughtUp)
                break;
            ++steps;
            QCoreApplication::processEvents();
        }
        QCoreApplication::processEvents();
        total = clock.nsecsElapsed() / 1e9;
        state.SetIterationTime(total);
        matched = double(s.feed->filterMatches());
        state.PauseTiming();
        s.feed->setDisplayFilter(nullptr);
        state.ResumeTiming();
    }
    state.counters["return_ms"] = returned;
    state.counters["complete_s"] = total;
    state.counters["steps"] = steps;
    state.counters["max_step_ms"] = longest;
    state.counters["matched"] = matched;
    state.counters["ns_per_packet"] = total * 1e9 / double(s.packets);
}

}  // namespace

// A few matches, most packets matching, and a byte search over every data packet.
BENCHMARK_CAPTURE(BM_FilterApply, stalls, "pid == STALL || transaction.result == stall")
    ->Arg(1000000)
    ->Arg(10000000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FilterApply, most, "not kind == sof")
    ->Arg(1000000)
    ->Arg(10000000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FilterApply, device_data, "addr == 3 && dir == in && kind == data && data contains 00:01")
    ->Arg(1000000)
    ->Arg(10000000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
// Transfer fields: the transfers' state reaches back any distance, so one walk, on one thread.
BENCHMARK_CAPTURE(BM_FilterApply, transfers, "transfer.type == control && request == get_descriptor")
    ->Arg(1000000)
    ->Arg(10000000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FilterApply, nothing, "frame == 0")
    ->Arg(10000000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
