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
//
//   BM_WindowFile        the same file opened by name in the real window, then Ctrl+End in the
//                        packet view, a Find and a display filter, as a user does them
//
// Counters: open_s (until the three views are complete), anon_MB, file_MB and mapped_MB then,
// end_ms (Ctrl+End handled and painted), find_s (Enter in the find bar until its answer is
// shown, waiting at most BUSLENS_BENCH_FIND_LIMIT_S seconds; the answer is the run's label),
// filter_s (Enter in the display filter until its count is shown) and shown_after_filter;
// find_stall_ms and filter_stall_ms: the longest the window's event loop stood still meanwhile.
// anon_before_MB is RssAnon before the open (the window alone); store_MB, records_MB, views_MB,
// decoder_MB and timeline_MB what those parts count they hold once the views are complete.
// BUSLENS_BENCH_OPEN_ONLY set: the run ends after the open's figures.
#include "benchdata.h"
#include "benchwindow.h"
#include "capturefile.h"
#include "capturesession.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "interface.h"
#include "mappedfile.h"
#include "packetstore.h"
#include "rowtreeview.h"
#include "timelinecollector.h"
#include "timelinedock.h"

#include <QAbstractItemModel>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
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

// Runs the event loop until done() holds, looking every millisecond, or until seconds passed;
// returns the longest the loop went without turning (milliseconds between two looks).
template <typename Done>
double runUntil(Done done, double seconds = 1e9)
{
    QEventLoop loop;
    QTimer poll;
    QElapsedTimer clock, tick;
    clock.start();
    tick.start();
    double longest = 0;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        longest = std::max(longest, tick.nsecsElapsed() / 1e6);
        tick.restart();
        if (done() || clock.nsecsElapsed() / 1e9 > seconds)
            loop.quit();
    });
    poll.start(1);
    loop.exec();
    QCoreApplication::sendPostedEvents();
    return longest;
}

void pressKey(QWidget* widget, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QCoreApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QCoreApplication::sendEvent(widget, &release);
}

struct Answer {
    double seconds = 0;
    double longestStallMs = 0;
};

// From Enter in field with text until answered() holds (or limit passed): the time, and the
// longest the window's event loop stood still meanwhile.
template <typename Answered>
Answer enterAndWait(QLineEdit* field, const QString& text, Answered answered, double limit = 1e9)
{
    field->setFocus();
    field->setText(text);
    QElapsedTimer clock;
    clock.start();
    pressKey(field, Qt::Key_Return);
    const double stall = runUntil(answered, limit);
    return {clock.nsecsElapsed() / 1e9, stall};
}

void BM_WindowFile(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString file = captureFile(dir);
    MainWindow& window = benchwindow::theWindow();
    auto* view = window.findChild<RowTreeView*>(QStringLiteral("treeView_RawData"));
    auto* filterField = window.findChild<QLineEdit*>(QStringLiteral("le_display_filter"));
    auto* filterStatus = window.findChild<QLabel*>(QStringLiteral("label_display_filter"));
    // A Find over a very large capture may take long: the run waits this long for its answer.
    const double findLimit = qEnvironmentVariableIsSet("BUSLENS_BENCH_FIND_LIMIT_S")
                                 ? qEnvironmentVariable("BUSLENS_BENCH_FIND_LIMIT_S").toDouble()
                                 : 1e9;
    for (auto _ : state) {
        QCoreApplication::processEvents();
        state.counters["anon_before_MB"] = statusMB("RssAnon:");
        bool read = false, opened = false;
        const QMetaObject::Connection done = QObject::connect(&window, &MainWindow::fileOpened, [&](bool ok) {
            read = true;
            opened = ok;
        });
        QElapsedTimer clock;
        clock.start();
        window.openFile(file);
        runUntil([&] { return read && window.captureWorker()->isIdle(); });
        QObject::disconnect(done);
        if (!opened) {
            state.SkipWithError("the file was not opened");
            return;
        }
        state.counters["open_s"] = clock.nsecsElapsed() / 1e9;
        state.counters["packets"] = view->model()->rowCount();
        const auto* map = dynamic_cast<const MappedFile*>(window.captureSession().store().current()->external());
        state.counters["anon_MB"] = statusMB("RssAnon:");
        state.counters["file_MB"] = statusMB("RssFile:");
        state.counters["mapped_MB"] = map ? map->residentBytes() / 1048576.0 : 0;
        // What the window's parts count of their own, in MB: the store (its index, for a
        // mapped file), the records, the three views, the decoder and the timeline's summary.
        const CaptureSession& session = window.captureSession();
        state.counters["store_MB"] = session.store().bytesHeld() / 1048576.0;
        state.counters["records_MB"] = session.feed().recordBytes() / 1048576.0;
        state.counters["views_MB"] =
            (session.packets().bytesHeld() + session.transfers().bytesHeld() + session.parse().bytesHeld()) / 1048576.0;
        state.counters["decoder_MB"] = window.captureWorker()->decoderBytesHeld() / 1048576.0;
        size_t timeline = 0;
        if (auto* dock = window.findChild<TimelineDock*>())
            dock->summary()->read([&](const TimelineSummary& s) { timeline = s.bytesHeld(); });
        state.counters["timeline_MB"] = timeline / 1048576.0;
        if (std::getenv("BUSLENS_BENCH_OPEN_ONLY")) {
            window.on_action_clear_triggered();
            QCoreApplication::processEvents();
            continue;
        }

        view->setFocus();
        clock.restart();
        pressKey(view, Qt::Key_End, Qt::ControlModifier);
        view->viewport()->repaint();
        state.counters["end_ms"] = clock.nsecsElapsed() / 1e6;
        if (view->currentIndex().row() != view->model()->rowCount() - 1)
            state.SkipWithError("Ctrl+End did not reach the last packet");

        pressKey(&window, Qt::Key_F, Qt::ControlModifier);
        auto* findField = window.findChild<QLineEdit*>(QStringLiteral("le_find"));
        auto* findLabel = window.findChild<QLabel*>(QStringLiteral("label_find"));
        const auto answered = [&] {
            return !findLabel->text().isEmpty() && findLabel->text() != QStringLiteral("Searching...");
        };
        const Answer find = enterAndWait(findField, QStringLiteral("80 06 00 01"), answered, findLimit);
        state.counters["find_s"] = find.seconds;
        state.counters["find_stall_ms"] = find.longestStallMs;
        if (answered()) {
            state.SetLabel(findLabel->text().toStdString());
        } else {
            state.SetLabel(QStringLiteral("no answer within %1 s").arg(findLimit).toStdString());
            pressKey(findField, Qt::Key_Escape);
        }
        // A filter that keeps a tenth of the packets; its count ends the change.
        const Answer filter = enterAndWait(filterField, QStringLiteral("pid == NAK"),
                                           [&] { return filterStatus->text().endsWith(QStringLiteral(" packets")); });
        state.counters["filter_s"] = filter.seconds;
        state.counters["filter_stall_ms"] = filter.longestStallMs;
        state.counters["shown_after_filter"] = view->model()->rowCount();

        filterField->clear();
        window.on_action_clear_triggered();
        QCoreApplication::processEvents();
    }
}

}  // namespace

BENCHMARK(BM_WindowFile)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_OpenFile, mapped, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_OpenFile, copied, false)->Unit(benchmark::kMillisecond)->Iterations(1);
