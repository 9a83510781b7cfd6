// The CRC check of one stored packet, as the packet view asks for it on every painted row.
#include "benchdata.h"
#include "crc.h"

#include <benchmark/benchmark.h>

namespace {

void BM_PacketError(benchmark::State& state, const char* profile)
{
    const std::vector<UsbPacket>& packets = benchdata::corpus(profile, 200000);
    size_t i = 0, bad = 0;
    for (auto _ : state) {
        const UsbPacket& p = packets[i];
        if (++i == packets.size())
            i = 0;
        const std::string error = usbcrc::packetError(p.bytes.data(), p.bytes.size());
        bad += !error.empty();
        benchmark::DoNotOptimize(bad);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["bad"] = double(bad);
}

}  // namespace

BENCHMARK_CAPTURE(BM_PacketError, mixed, "mixed");
BENCHMARK_CAPTURE(BM_PacketError, hs_bulk, "hs-bulk");
BENCHMARK_CAPTURE(BM_PacketError, nak_storm, "nak-storm");
