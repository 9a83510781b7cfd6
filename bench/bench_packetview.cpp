// The real window's packet view fed batches up to 10^8 rows, as a long live capture feeds it.
// The window first decodes a pattern (the mixed profile's first 65 536 packets) through its own
// worker, and the batches the worker hands over are kept; then batches of the same records, each
// numbered on from the last, go into the window's row feed, so that every row formats from the
// pattern's packets in the window's store (the rows repeat, the store stays small). After each
// batch the packet view goes to its end and the window's event loop runs once, painting it. The
// cycles a second near a row count are the repaints a second the view allows there. Only the
// packet view grows: the batches carry no rows for the transfers and parse views.
//
//   BM_PacketViewFeed/100000000   batches of 65 536 records (about 47 000 packets) up to 10^8 rows;
//                                 repaints/s near 10^7, 5 x 10^7 and 10^8, resident memory
#include "benchdata.h"
#include "benchwindow.h"
#include "capturesession.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "interface.h"
#include "rowtreeview.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <mutex>
#include <vector>

namespace {

using benchwindow::PaintCounter;
using benchwindow::theWindow;

RowTreeView* packetView()
{
    return theWindow().findChild<RowTreeView*>(QStringLiteral("treeView_RawData"));
}

// The pattern's records as the worker numbered them, from first on, in one feed.
struct Pattern {
    uint64_t feed = 0;
    uint32_t first = 0;
    std::vector<RowRecord> records;
    std::shared_ptr<const PacketStore> store;
    uint32_t packets = 0;  // packet records among them
};

// Decodes n packets of the mixed profile in the window and keeps the records of its batches.
Pattern decodePattern(size_t n)
{
    std::vector<UsbPacket> packets = benchdata::corpus("mixed", n);
    CaptureSession& session = theWindow().captureSession();
    session.clear();
    session.store().swap(packets);
    std::mutex lock;
    std::vector<RowBatchPtr> batches;
    const QMetaObject::Connection taken = QObject::connect(
        &session.worker(), &interface::rowsReady, &session.worker(),
        [&](RowBatchPtr b) {
            std::lock_guard<std::mutex> held(lock);
            batches.push_back(std::move(b));
        },
        Qt::DirectConnection);
    session.rebuild();
    session.waitUntilShown();
    QObject::disconnect(taken);
    Pattern p;
    std::lock_guard<std::mutex> held(lock);
    for (const RowBatchPtr& b : batches) {
        if (b->records.empty())
            continue;
        if (p.records.empty()) {
            p.feed = b->feed;
            p.first = b->firstRecord;
            p.store = b->store;
        }
        // The pattern is one feed in one store, its records one after another.
        if (b->feed != p.feed || b->store != p.store || b->firstRecord != p.first + p.records.size())
            break;
        p.records.insert(p.records.end(), b->records.begin(), b->records.end());
    }
    for (const RowRecord& r : p.records)
        p.packets += r.kind == RecordKind::Packet ? 1 : 0;
    return p;
}

// Empties the window without its unsaved question.
void discard()
{
    auto* timer = new QTimer;
    timer->setInterval(1);
    QObject::connect(timer, &QTimer::timeout, timer, [timer] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            timer->stop();
            box->button(QMessageBox::Discard)->click();
        }
    });
    timer->start();
    theWindow().on_action_clear_triggered();
    delete timer;
    QCoreApplication::processEvents();
}

void BM_PacketViewFeed(benchmark::State& state)
{
    const qint64 target = state.range(0);
    constexpr uint32_t kBatchRecords = 65536;
    for (auto _ : state) {
        const Pattern pattern = decodePattern(65536);
        if (pattern.records.size() < kBatchRecords) {
            state.SkipWithError("the pattern's batches are not one feed");
            return;
        }
        // One repaint of each view at its end, with the pattern shown (after a few to warm the
        // caches): what a turn that repaints them all costs beside the apply.
        for (const char* name : {"treeView_RawData", "treeView_transfer", "treeView_parse"}) {
            auto* v = theWindow().findChild<RowTreeView*>(QLatin1String(name));
            v->scrollToBottom();
            QCoreApplication::processEvents();
            for (int i = 0; i < 5; ++i)
                v->viewport()->repaint();
            QElapsedTimer paint;
            paint.start();
            for (int i = 0; i < 20; ++i)
                v->viewport()->repaint();
            state.counters[std::string("paint_ms_") + name] = paint.nsecsElapsed() / 1e6 / 20;
        }
        RowFeed& feed = theWindow().captureSession().feed();
        CustomTreeModel& model = theWindow().captureSession().packets();
        RowTreeView* view = packetView();
        view->setFocus();
        view->scrollToBottom();
        PaintCounter counter;
        view->viewport()->installEventFilter(&counter);
        QCoreApplication::processEvents();
        const size_t rssBefore = benchdata::residentBytes();
        const qint64 rowsBefore = model.rowCount();

        struct Cycle {
            qint64 rows;
            double applyMs, totalMs;
            int paints;
        };
        std::vector<Cycle> cycles;
        cycles.reserve(size_t(target / 40000) + 16);
        uint32_t next = pattern.first + uint32_t(pattern.records.size());  // the next record's number
        size_t from = 0;                                                   // in the pattern
        quint64 lastVisits = 0;
        QElapsedTimer clock;
        while (model.rowCount() < target) {
            auto b = std::make_shared<RowBatch>();
            b->feed = pattern.feed;
            b->firstRecord = next;
            b->store = pattern.store;
            const size_t n = std::min<size_t>(kBatchRecords, pattern.records.size() - from);
            b->records.assign(pattern.records.begin() + std::ptrdiff_t(from),
                              pattern.records.begin() + std::ptrdiff_t(from + n));
            for (const RowRecord& r : b->records)
                b->packets += r.kind == RecordKind::Packet ? 1 : 0;
            b->handedOver.store(true, std::memory_order_release);
            from = from + n == pattern.records.size() ? 0 : from + n;
            next += uint32_t(n);

            const int paintsBefore = counter.paints.load();
            clock.start();
            const quint64 visitsBefore = view->rowsVisited();
            feed.apply(b);
            lastVisits = view->rowsVisited() - visitsBefore;
            const double applied = clock.nsecsElapsed() / 1e6;
            // As the window's follow does (once a tick there, here every batch: every repaint
            // shows rows not painted before).
            view->scrollToBottom();
            QCoreApplication::processEvents();
            cycles.push_back(
                {model.rowCount(), applied, clock.nsecsElapsed() / 1e6, counter.paints.load() - paintsBefore});
        }
        // Near a row count: the 20 cycles before it.
        auto at = [&](qint64 rows, const char* name) {
            if (cycles.empty() || cycles.back().rows < rows)
                return;
            size_t end = 0;
            while (end < cycles.size() && cycles[end].rows < rows)
                ++end;
            end = std::min(end + 1, cycles.size());
            const size_t begin = end > 20 ? end - 20 : 0;
            double ms = 0, apply = 0;
            int paints = 0;
            for (size_t i = begin; i < end; ++i) {
                ms += cycles[i].totalMs;
                apply += cycles[i].applyMs;
                paints += cycles[i].paints;
            }
            if (end == begin)
                return;
            state.counters[std::string("repaints_per_s_") + name] = 1000.0 * paints / ms;
            state.counters[std::string("cycle_ms_") + name] = ms / double(end - begin);
            state.counters[std::string("apply_ms_") + name] = apply / double(end - begin);
        };
        at(10000000, "1e7");
        at(50000000, "5e7");
        at(100000000, "1e8");
        double worst = 0;
        for (const Cycle& c : cycles)
            worst = std::max(worst, c.totalMs);
        const qint64 rows = model.rowCount();
        state.counters["cycle_ms_max"] = worst;
        state.counters["rows"] = double(rows);
        state.counters["last_append_rows_visited"] = double(lastVisits);
        state.counters["rss_MB"] = benchdata::residentBytes() / 1048576.0;
        state.counters["rss_per_row"] = double(benchdata::residentBytes() - rssBefore) / double(rows - rowsBefore);
        // The end is in sight: the last row is painted at the bottom.
        const QModelIndex last = model.index(int(rows - 1), 0);
        state.counters["last_row_shown"] = view->viewport()->rect().contains(view->visualRect(last)) ? 1 : 0;
        state.counters["at_end"] = view->verticalScrollBar()->value() == view->verticalScrollBar()->maximum() ? 1 : 0;
        view->viewport()->removeEventFilter(&counter);
        discard();
    }
}
BENCHMARK(BM_PacketViewFeed)->Arg(10000000)->Arg(100000000)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
