// Row emission with cell building: the worker's data_handler on the benchmark's thread (the
// decoder, the row handlers, the status text), signals without receivers; and the model
// appends: the same signals recorded once and played into three CustomTreeModels.
#include "benchdata.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "interface.h"

#include <benchmark/benchmark.h>

#include <functional>

namespace {

// A worker whose own thread is stopped, so that its handlers can run here.
std::unique_ptr<interface> idleWorker()
{
    std::unique_ptr<interface> w(new interface());
    w->stopThread();
    w->wait();
    saveDataFlag = false;
    return w;
}

void BM_RowEmission(benchmark::State& state, const char* profile)
{
    const std::vector<UsbPacket>& packets = benchdata::corpus(profile, 200000);
    auto worker = idleWorker();
    size_t i = 0;
    for (auto _ : state) {
        const UsbPacket& p = packets[i];
        if (++i == packets.size())
            i = 0;
        worker->data_handler(p.bytes.data(), uint64_t(p.length), p.timestamp);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// Every model call the worker made for a run of packets, in emission order.
struct Recording {
    std::vector<std::function<void(CustomTreeModel*, CustomTreeModel*, CustomTreeModel*)>> calls;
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
    auto worker = idleWorker();
    QObject context;
    using M = CustomTreeModel;
    auto par = [&r](int model) {
        return [&r, model](QString name, CellTable t) {
            r.calls.push_back([model, name, t](M* a, M* b, M* c) {
                (model == 0 ? a : model == 1 ? b : c)->appendRowPar(name, t);
            });
        };
    };
    QObject::connect(worker.get(), &interface::imageModelAppendRowPar, &context, par(0));
    QObject::connect(worker.get(), &interface::dataModelAppendRowPar, &context, par(1));
    QObject::connect(worker.get(), &interface::parseModelAppendRowPar, &context, par(2));
    QObject::connect(worker.get(), &interface::imageModelAppendRowSub, &context,
                     [&r](QString n, CellTable t) { r.calls.push_back([n, t](M* a, M*, M*) { a->appendRowSub(n, t); }); });
    QObject::connect(worker.get(), &interface::dataModelAppendRowSub, &context,
                     [&r](QString n, CellTable t) { r.calls.push_back([n, t](M*, M* b, M*) { b->appendRowSub(n, t); }); });
    QObject::connect(worker.get(), &interface::dataModelAppendRowSubSub, &context,
                     [&r](QString n, CellTable t) { r.calls.push_back([n, t](M*, M* b, M*) { b->appendRowSubSub(n, t); }); });
    QObject::connect(worker.get(), &interface::dataModelAppendRowParInfo, &context,
                     [&r](CellRow row) { r.calls.push_back([row](M*, M* b, M*) { b->appendRowParInfo(row); }); });
    QObject::connect(worker.get(), &interface::dataModelAppendRowParItem, &context,
                     [&r](CellRow row) { r.calls.push_back([row](M*, M* b, M*) { b->appendRowParItem(row); }); });
    QObject::connect(worker.get(), &interface::dataModelAppendRowSubInfo, &context,
                     [&r](CellRow row) { r.calls.push_back([row](M*, M* b, M*) { b->appendRowSubInfo(row); }); });
    QObject::connect(worker.get(), &interface::dataModelAppendRowSubItem, &context,
                     [&r](CellRow row) { r.calls.push_back([row](M*, M* b, M*) { b->appendRowSubItem(row); }); });
    for (const UsbPacket& p : packets)
        worker->data_handler(p.bytes.data(), uint64_t(p.length), p.timestamp);
    r.packets = packets.size();
    return r;
}

// The slots as the queued calls run them, minus the event delivery; clearing is timed apart.
void BM_ModelAppend(benchmark::State& state, const char* profile)
{
    const Recording& r = record(profile, 50000);
    for (auto _ : state) {
        state.PauseTiming();
        auto a = std::make_unique<CustomTreeModel>(nullptr);
        auto b = std::make_unique<CustomTreeModel>(nullptr);
        auto c = std::make_unique<CustomTreeModel>(nullptr);
        state.ResumeTiming();
        for (const auto& call : r.calls)
            call(a.get(), b.get(), c.get());
        state.PauseTiming();
        a.reset();
        b.reset();
        c.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * r.packets));
    state.counters["calls_per_packet"] = double(r.calls.size()) / double(r.packets);
}

void BM_ModelClear(benchmark::State& state, const char* profile)
{
    const Recording& r = record(profile, 50000);
    for (auto _ : state) {
        state.PauseTiming();
        CustomTreeModel a(nullptr), b(nullptr), c(nullptr);
        for (const auto& call : r.calls)
            call(&a, &b, &c);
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
BENCHMARK_CAPTURE(BM_ModelClear, mixed, "mixed")->Unit(benchmark::kMillisecond);
