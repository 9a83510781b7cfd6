// The decoder alone: PackageParse on each packet, passed in again while it asks, and its row
// records and tree operations dropped after each pass, as the row emission takes them.
#include "benchdata.h"
#include "dataparse.h"

#include <benchmark/benchmark.h>

namespace {

void BM_Decoder(benchmark::State& state, const char* profile)
{
    const std::vector<UsbPacket>& packets = benchdata::corpus(profile, 200000);
    dataParse decoder;
    size_t i = 0;
    for (auto _ : state) {
        const UsbPacket& p = packets[i];
        if (++i == packets.size())
            i = 0;
        unsigned char r;
        do {
            r = decoder.PackageParse(p.bytes.data(), p.length, p.timestamp, uint32_t(i));
            decoder.clearRowQueues();
        } while (ParseResult::has(r, ParseResult::PassAgain));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

}  // namespace

BENCHMARK_CAPTURE(BM_Decoder, mixed, "mixed");
BENCHMARK_CAPTURE(BM_Decoder, hs_bulk, "hs-bulk");
BENCHMARK_CAPTURE(BM_Decoder, nak_storm, "nak-storm");
BENCHMARK_CAPTURE(BM_Decoder, fs_enum_int, "fs-enum-int");
