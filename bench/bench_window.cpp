// The window's work on long captures: the Packet Details text of one packet, and the find
// bar's search over the store (up to 10 000 000 packets) and over a capture shown in the views.
#include "benchdata.h"
#include "capturesession.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "packetdetails.h"
#include "packetsearch.h"
#include "packetstore.h"

#include <QCoreApplication>
#include <QPlainTextEdit>

#include <benchmark/benchmark.h>

#include <memory>
#include <random>

namespace {

// A store of n packets: the mixed profile's first 100 000 packets, repeated.
const PacketStore& store(size_t n)
{
    static std::map<size_t, std::unique_ptr<PacketStore>> stores;
    auto& s = stores[n];
    if (!s) {
        s = std::make_unique<PacketStore>();
        const std::vector<UsbPacket>& corpus = benchdata::corpus("mixed", 100000);
        for (size_t i = 0; i < n; ++i) {
            const UsbPacket& p = corpus[i % corpus.size()];
            s->append(p.bytes.data(), uint32_t(p.bytes.size()), p.timestamp + (i / corpus.size()) * 1000000000ull);
        }
    }
    return *s;
}

// What the dock does for a selected packet, beyond finding its store position: build the
// text from the store and show it.
void BM_DetailsOfPacket(benchmark::State& state)
{
    const PacketStore& s = store(size_t(state.range(0)));
    CaptureStore capture;
    PacketDetails dock(capture);
    auto* text = dock.findChild<QPlainTextEdit*>("text_details");
    std::mt19937 random(1);
    std::uniform_int_distribution<uint32_t> anywhere(0, s.size() - 1);
    for (auto _ : state) {
        const QString shown = PacketDetails::describePacket(s, int(anywhere(random)), QString());
        text->setPlainText(shown);
        benchmark::DoNotOptimize(shown.size());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DetailsOfPacket)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMicrosecond);

// The find bar's search thread over the whole store, for a text found nowhere (the worst case:
// every packet is formatted and compared) and for hex bytes found in many packets.
void BM_FindOverStore(benchmark::State& state, const char* needle)
{
    const PacketStore& s = store(size_t(state.range(0)));
    size_t found = 0;
    for (auto _ : state) {
        packetsearch::Progress progress;
        found = packetsearch::find(s, s.size(), QString::fromLatin1(needle), progress).size();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.size()));
    state.counters["matches"] = double(found);
}
BENCHMARK_CAPTURE(BM_FindOverStore, no_match, "no such text")->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindOverStore, hex_bytes, "80 06 00 01")->Arg(1000000)->Unit(benchmark::kMillisecond);

// The find bar's whole search over a capture shown in the three views (a session replayed as
// Open shows a file): the packets by their records and the transfers and parse views' lines,
// in segments on `threads` threads besides the calling one (0: the calling thread alone).
void BM_FindOverViews(benchmark::State& state, const char* needle)
{
    static std::unique_ptr<CaptureSession> session;
    static size_t held = 0;
    const size_t n = size_t(state.range(0));
    if (!session || held != n) {
        session = std::make_unique<CaptureSession>();
        qAddPostRoutine([] { session.reset(); });
        for (const UsbPacket& p : benchdata::corpus("mixed", n))
            session->store().append(p.bytes.data(), uint32_t(p.length), p.timestamp);
        session->rebuild();
        session->waitUntilShown();
        held = n;
    }
    const std::shared_ptr<PacketStore> s = session->store().current();
    packetsearch::Scope scope;
    scope.store = s.get();
    scope.count = s->size();
    scope.feed = session->packets().feed();
    scope.views = {&session->transfers(), &session->parse()};
    size_t found = 0;
    for (auto _ : state) {
        packetsearch::Progress progress;
        found =
            packetsearch::find(scope, QString::fromLatin1(needle), progress, false, unsigned(state.range(1))).size();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s->size()));
    state.counters["matches"] = double(found);
}
BENCHMARK_CAPTURE(BM_FindOverViews, no_match, "no such text")
    ->Args({1000000, 0})
    ->Args({1000000, 4})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindOverViews, hex_bytes, "80 06 00 01")
    ->Args({1000000, 0})
    ->Args({1000000, 4})
    ->Unit(benchmark::kMillisecond);

}  // namespace
