// The statistics and problems of a capture held in a packet store: what the Statistics window's
// background count and buslens-dump --stats-table cost per packet.
#include "benchdata.h"
#include "busanalysis.h"
#include "busreport.h"
#include "packetstore.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

namespace {

// A store of the first n packets of a profile, built once per run.
const PacketStore& storeOf(const char* profile, size_t n)
{
    static std::map<std::pair<std::string, size_t>, std::unique_ptr<PacketStore>> cache;
    auto& slot = cache[{profile, n}];
    if (!slot) {
        busmodel::Options options;
        const synth::ProfileSetting& setting = *synth::findProfile(profile);
        options.speed = setting.speed;
        options.profile = setting.profile;
        options.seed = 1;
        busmodel::BusModel model(options);
        slot = std::make_unique<PacketStore>();
        for (size_t i = 0; i < n; ++i) {
            const busmodel::Packet& p = model.next();
            slot->append(p.bytes.data(), uint32_t(p.bytes.size()), p.timestamp);
        }
    }
    return *slot;
}

// The whole store counted, then its tables and problems list made.
void BM_Statistics(benchmark::State& state, const char* profile)
{
    const PacketStore& store = storeOf(profile, size_t(state.range(0)));
    size_t rows = 0;
    for (auto _ : state) {
        const busanalysis::Report report = busanalysis::analyze(store);
        const std::vector<busreport::Table> tables = busreport::statisticsTables(report);
        rows = tables[0].rows.size() + report.problems.size();
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["ns_per_packet"] = benchmark::Counter(
        double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["rows"] = double(rows);
}

// A live capture: the window counts what arrived since its last look and takes a report, every
// 65536 packets here.
void BM_StatisticsLive(benchmark::State& state, const char* profile)
{
    const PacketStore& store = storeOf(profile, size_t(state.range(0)));
    for (auto _ : state) {
        busanalysis::Analyzer a;
        for (uint32_t at = 0; at < store.size();) {
            at = a.addStore(store, at, at + 65536);
            benchmark::DoNotOptimize(a.report().packetsSeen);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK_CAPTURE(BM_Statistics, mixed, "mixed")
    ->Arg(1000000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Statistics, hs_bulk, "hs-bulk")->Arg(10000000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_StatisticsLive, mixed, "mixed")->Arg(10000000)->Unit(benchmark::kMillisecond)->Iterations(1);
