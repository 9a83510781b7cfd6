// Row emission: the worker's data_handler on the benchmark's thread (the decoder in record
// mode, the row handlers, the batches), with no receiver; the model appends: the same batches
// recorded once and applied to three CustomTreeModels; and formatting a screenful of rows.
#include "benchdata.h"
#include "capturesession.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "interface.h"

#include <benchmark/benchmark.h>

#include <functional>

namespace {

// A capture session whose worker's own thread is stopped, so that its handlers can run here;
// its batches go to no feed, only to whoever connects to the worker.
std::unique_ptr<CaptureSession> idleSession()
{
    auto s = std::make_unique<CaptureSession>();
    QObject::disconnect(&s->worker(), &interface::rowsReady, &s->feed(), nullptr);
    s->worker().stopThread();
    s->worker().waitForEnd();
    return s;
}

void BM_RowEmission(benchmark::State& state, const char* profile)
{
    const std::vector<UsbPacket>& packets = benchdata::corpus(profile, 200000);
    const auto session = idleSession();
    interface* worker = &session->worker();
    size_t i = 0;
    for (auto _ : state) {
        const UsbPacket& p = packets[i];
        if (++i == packets.size())
            i = 0;
        worker->data_handler(p.bytes.data(), uint64_t(p.length), p.timestamp);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// Every batch the worker made for a run of packets, in emission order.
struct Recording {
    std::vector<RowBatchPtr> batches;
    size_t packets = 0;
};

const Recording& record(const char* profile, size_t n)
{
    static std::map<std::string, Recording> cache;
    auto it = cache.find(profile);
    if (it != cache.end())
        return it->second;
    Recording& r = cache[profile];
    const std::vector<UsbPacket>& packets = benchdata::corpus(profile, n);
    const auto session = idleSession();
    interface* worker = &session->worker();
    worker->setBatchesOnTheirWay(0);  // every batch is kept here
    QObject context;
    QObject::connect(
        worker, &interface::rowsReady, &context, [&r](RowBatchPtr b) { r.batches.push_back(std::move(b)); },
        Qt::DirectConnection);
    for (const UsbPacket& p : packets)
        worker->data_handler(p.bytes.data(), uint64_t(p.length), p.timestamp);
    worker->flushBatch();
    r.packets = packets.size();
    return r;
}

// The batches as the queued calls deliver them, minus the event delivery; clearing is timed
// apart.
void BM_ModelAppend(benchmark::State& state, const char* profile)
{
    const Recording& r = record(profile, 50000);
    for (auto _ : state) {
        state.PauseTiming();
        auto a = std::make_unique<CustomTreeModel>(nullptr);
        auto b = std::make_unique<CustomTreeModel>(nullptr);
        auto c = std::make_unique<CustomTreeModel>(nullptr);
        auto feed = std::make_unique<RowFeed>(a.get(), b.get(), c.get());
        state.ResumeTiming();
        for (const RowBatchPtr& batch : r.batches)
            feed->apply(batch);
        state.PauseTiming();
        feed.reset();
        a.reset();
        b.reset();
        c.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * r.packets));
    state.counters["batches"] = double(r.batches.size());
}

// Formatting the tables of a screenful: 40 packet-view rows, cache emptied each time.
void BM_FormatScreenful(benchmark::State& state, const char* profile)
{
    const Recording& r = record(profile, 50000);
    CustomTreeModel a(nullptr), b(nullptr), c(nullptr);
    RowFeed feed(&a, &b, &c);
    for (const RowBatchPtr& batch : r.batches)
        feed.apply(batch);
    int first = 0;
    for (auto _ : state) {
        a.dropFormattedTables();
        for (int i = 0; i < 40; ++i)
            benchmark::DoNotOptimize(a.tableOf(a.index((first + i) % a.rowCount(), 0)));
        first = (first + 40) % a.rowCount();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * 40));
}

void BM_ModelClear(benchmark::State& state, const char* profile)
{
    const Recording& r = record(profile, 50000);
    for (auto _ : state) {
        state.PauseTiming();
        CustomTreeModel a(nullptr), b(nullptr), c(nullptr);
        RowFeed feed(&a, &b, &c);
        for (const RowBatchPtr& batch : r.batches)
            feed.apply(batch);
        state.ResumeTiming();
        a.clearAll();
        b.clearAll();
        c.clearAll();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * r.packets));
}

}  // namespace

BENCHMARK_CAPTURE(BM_RowEmission, mixed, "mixed");
BENCHMARK_CAPTURE(BM_RowEmission, hs_bulk, "hs-bulk");
BENCHMARK_CAPTURE(BM_RowEmission, nak_storm, "nak-storm");
BENCHMARK_CAPTURE(BM_ModelAppend, mixed, "mixed")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ModelAppend, hs_bulk, "hs-bulk")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FormatScreenful, mixed, "mixed");
BENCHMARK_CAPTURE(BM_FormatScreenful, hs_bulk, "hs-bulk");
BENCHMARK_CAPTURE(BM_ModelClear, mixed, "mixed")->Unit(benchmark::kMillisecond);
