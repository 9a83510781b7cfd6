// Opening a capture file mapped read-only against reading it through a buffer into the
// store's own chunks: the open's time and where its memory goes.
//
//   BM_OpenFile/mapped   the file opened by name: mapped, the store's index points into it
//   BM_OpenFile/copied   the same file as standard input: read through a buffer and copied
//
// The file is BUSLENS_BENCH_CAPTURE if set (a buslens-synth file, e.g. 10^7 mixed), else 10^6
// packets of the mixed profile written as pcap. Counters, taken after the open and again after
// every packet's bytes were read once (as the decoder reads them): anon_MB (the process's own
// resident memory, RssAnon), file_MB (resident pages of files, RssFile), mapped_MB (resident
// pages of the mapping itself), held_MB (what the store counts against the capture memory
// limit), open_s, and the same after the walk (walk_anon_MB, walk_file_MB, walk_mapped_MB).
#include "benchdata.h"
#include "capturefile.h"
#include "mappedfile.h"
#include "packetstore.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// A line of /proc/self/status, in MB.
double statusMB(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == key) {
            double kb = 0;
            status >> kb;
            return kb / 1024;
        }
    }
    return 0;
}

QString captureFile(QTemporaryDir& dir)
{
    if (const char* given = std::getenv("BUSLENS_BENCH_CAPTURE"))
        return QString::fromLocal8Bit(given);
    const QString file = dir.filePath("mixed.pcap");
    capturefile::writeCapture(file, benchdata::corpus("mixed", 1000000), capturefile::Format::Pcap);
    return file;
}

void BM_OpenFile(benchmark::State& state, bool mapped)
{
    QTemporaryDir dir;
    const QString file = captureFile(dir);
    for (auto _ : state) {
        // Each run from the page cache as the last left it; the mapping's pages are counted
        // as they are touched.
        int savedStdin = -1;
        if (!mapped) {
            savedStdin = dup(STDIN_FILENO);
            const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY);
            dup2(fd, STDIN_FILENO);
            ::close(fd);
        }
        std::shared_ptr<PacketStore> store;
        QElapsedTimer clock;
        clock.start();
        const capturefile::Result r = capturefile::readCapture(mapped ? file : QStringLiteral("-"), store);
        const double seconds = clock.nsecsElapsed() / 1e9;
        if (!mapped) {
            dup2(savedStdin, STDIN_FILENO);
            ::close(savedStdin);
        }
        if (!r.ok()) {
            state.SkipWithError(qPrintable(r.message));
            return;
        }
        const auto* map = dynamic_cast<const MappedFile*>(store->external());
        state.counters["packets"] = store->size();
        state.counters["open_s"] = seconds;
        state.counters["anon_MB"] = statusMB("RssAnon:");
        state.counters["file_MB"] = statusMB("RssFile:");
        state.counters["mapped_MB"] = map ? map->residentBytes() / 1048576.0 : 0;
        state.counters["held_MB"] = store->bytesHeld() / 1048576.0;
        uint64_t sum = 0;
        for (uint32_t i = 0; i < store->size(); ++i) {
            const PacketStore::Packet p = store->at(i);
            for (uint32_t k = 0; k < p.length; k += 64)
                sum += p.bytes[k];
        }
        benchmark::DoNotOptimize(sum);
        state.counters["walk_anon_MB"] = statusMB("RssAnon:");
        state.counters["walk_file_MB"] = statusMB("RssFile:");
        state.counters["walk_mapped_MB"] = map ? map->residentBytes() / 1048576.0 : 0;
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_OpenFile, mapped, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_OpenFile, copied, false)->Unit(benchmark::kMillisecond)->Iterations(1);
