// The workbench on long captures: Export of 10 000 000 packets (all of them, or every other one
// as a filter leaves them) in each format, and the resident size of the window after a Clear of
// a decoded capture of 10 000 000 packets, next to the empty window's, with what the heap still
// holds; DROP_VIEWS=1 then deletes the three tree views (the window is of no use afterwards) to
// show what their layout arrays keep.
#include "benchdata.h"
#include "benchwindow.h"
#include "capturefile.h"
#include "capturesession.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "interface.h"
#include "packetstore.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include "rowtreeview.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <memory>

namespace {

// A store of n packets: the mixed profile's first 100 000 packets, repeated, a second apart.
std::shared_ptr<PacketStore> makeStore(size_t n)
{
    auto s = std::make_shared<PacketStore>();
    const std::vector<UsbPacket>& corpus = benchdata::corpus("mixed", 100000);
    for (size_t i = 0; i < n; ++i) {
        const UsbPacket& p = corpus[i % corpus.size()];
        s->append(p.bytes.data(), uint32_t(p.bytes.size()), p.timestamp + (i / corpus.size()) * 1000000000ull);
    }
    return s;
}

const PacketStore& sharedStore()
{
    static const std::shared_ptr<PacketStore> s = makeStore(10000000);
    return *s;
}

// Writes the store (every packet, or every other one) in a format, with the write control the
// window's Export watches.
void BM_Export(benchmark::State& state, capturefile::Format format, bool everyOther)
{
    const PacketStore& s = sharedStore();
    std::vector<uint32_t> positions;
    if (everyOther)
        for (uint32_t i = 0; i < s.size(); i += 2)
            positions.push_back(i);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("export"));
    size_t written = 0;
    for (auto _ : state) {
        capturefile::WriteControl control;
        capturefile::PacketSource source =
            everyOther ? capturefile::PacketSource(s, positions) : capturefile::PacketSource(s);
        source.watch(&control);
        const capturefile::Result result = capturefile::writeCapture(path, source, format, 1700000000000000000ull);
        if (!result.ok())
            state.SkipWithError(qPrintable(result.message));
        written = source.size();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * written));
    state.counters["packets"] = double(written);
    state.counters["file_MB"] = double(QFileInfo(path).size()) / 1e6;
}
BENCHMARK_CAPTURE(BM_Export, zemta_all, capturefile::Format::Zemta, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_Export, pcap_all, capturefile::Format::Pcap, false)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Export, pcapng_all, capturefile::Format::Pcapng, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_Export, pcap_every_other, capturefile::Format::Pcap, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

double mb(size_t bytes)
{
    return double(bytes) / (1024.0 * 1024.0);
}

void settleFor(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

// The window empty, then holding a decoded capture of n packets, then after Clear.
void BM_ResidentAfterClear(benchmark::State& state)
{
    MainWindow& window = benchwindow::theWindow();
    const size_t n = size_t(state.range(0));
    double empty = 0, full = 0, cleared = 0;
    for (auto _ : state) {
        settleFor(500);
        malloc_trim(0);
        empty = mb(benchdata::residentBytes());
        std::shared_ptr<PacketStore> made = makeStore(n);
        const std::weak_ptr<PacketStore> watched = made;
        benchwindow::theWindow().captureSession().store().replace(std::move(made));
        window.filterProc();
        // Decoded once the worker is idle and the views hold every packet's row.
        QElapsedTimer t;
        t.start();
        int lastRows = -1;
        while (t.elapsed() < 600000) {
            settleFor(200);
            const int rows = benchwindow::theWindow().captureSession().packets().rowCount();
            if (benchwindow::theWindow().captureWorker()->isIdle() && rows == lastRows && rows > 0)
                break;
            lastRows = rows;
        }
        full = mb(benchdata::residentBytes());
        window.findChild<QAction*>(QStringLiteral("action_clear"))->trigger();
        settleFor(1000);
        cleared = mb(benchdata::residentBytes());
        const struct mallinfo2 info = mallinfo2();
        state.counters["heap_in_use_MB"] = mb(info.uordblks + info.hblkhd);
        state.counters["heap_free_MB"] = mb(info.fordblks);
        state.counters["views_MB"] = mb(benchwindow::theWindow().captureSession().packets().bytesHeld() +
                                        benchwindow::theWindow().captureSession().transfers().bytesHeld() +
                                        benchwindow::theWindow().captureSession().parse().bytesHeld());
        state.counters["store_MB"] = mb(benchwindow::theWindow().captureSession().store().bytesHeld());
        state.counters["old_store_holders"] = double(watched.use_count());
        window.filterProc();
        settleFor(1000);
        malloc_trim(0);
        state.counters["after_fresh_decoder_MB"] = mb(benchdata::residentBytes());
        const struct mallinfo2 after = mallinfo2();
        state.counters["heap_in_use2_MB"] = mb(after.uordblks + after.hblkhd);
        if (getenv("DROP_VIEWS")) {
            for (const char* name : {"treeView_RawData", "treeView_transfer", "treeView_parse"})
                delete window.findChild<RowTreeView*>(name);
            settleFor(500);
            malloc_trim(0);
            state.counters["views_deleted_MB"] = mb(benchdata::residentBytes());
        }
    }
    state.counters["empty_MB"] = empty;
    state.counters["decoded_MB"] = full;
    state.counters["cleared_MB"] = cleared;
    state.counters["over_empty_MB"] = cleared - empty;
}
BENCHMARK(BM_ResidentAfterClear)->Arg(10000000)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
