// Live captures through the stand-in capture library into the real window (offscreen): Start
// Trace opens the library with the bus model's traffic, the worker and the three views take
// what comes. A thread looks at the live queue every 2 ms; once a second a line on standard
// error gives the packets taken, how far the oldest queued packet is behind the bus clock, the
// packet view's repaints and resident memory against what the store and the views hold. Stop
// is timed three ways: until the action returns, until the store stops growing (the capture has
// ended), and until the window has the library's answer (Start is enabled again).
//
//   BM_LiveRealRate/bulk/60   bulk traffic at its real rate (speed-up 1) for 60 s (36 s: 10^7 packets; 10 s), then the
//                             end of the packet view (Ctrl+End) and Stop with everything held
//   BM_LiveMax/mixed/1000000  a million packets at speed-up max, until every view is complete
#include "benchdata.h"
#include "benchwindow.h"
#include "capturelibrary.h"
#include "capturesession.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "interface.h"
#include "mainwindow.h"
#include "packetqueue.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include "rowtreeview.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

using benchwindow::PaintCounter;
using benchwindow::theWindow;

QAction* action(const char* name)
{
    return theWindow().findChild<QAction*>(QLatin1String(name));
}

// Answers the Trace Config dialog with high speed and OK as soon as it is shown.
void answerTraceConfig()
{
    auto* timer = new QTimer;
    timer->setInterval(2);
    QObject::connect(timer, &QTimer::timeout, timer, [timer] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal->windowTitle() != QLatin1String("Trace Config"))
            return;
        timer->stop();
        timer->deleteLater();
        modal->findChild<QComboBox*>(QStringLiteral("cb_speed"))->setCurrentIndex(2);
        modal->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok)->click();
    });
    timer->start();
}

// Runs the event loop until done() holds, looking every millisecond.
template <typename Done>
void runUntil(Done done)
{
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start();
    loop.exec();
}

// What the live queue looked like at one moment.
struct QueueSample {
    Clock::time_point at;
    size_t queued = 0;
    uint64_t front = 0, back = 0;  // bus times of the oldest and newest queued packet
    uint32_t stored = 0;
    uint64_t storedLast = 0;  // bus time of the newest stored packet
};

// Looks at the live queue every 2 ms on a thread of its own, so that a busy GUI thread does
// not hide a queue that grows.
class QueueWatch
{
public:
    QueueWatch() : thread([this] { run(); }) {}
    ~QueueWatch()
    {
        stop = true;
        thread.join();
    }
    // The longest span of the queue in bus time since the last call, in milliseconds.
    double takeSpanMs() { return spanNs.exchange(0) / 1e6; }
    std::vector<QueueSample> take()
    {
        std::lock_guard<std::mutex> lock(samplesMtx);
        return std::move(samples);
    }

private:
    void run()
    {
        while (!stop) {
            QueueSample s;
            // The queue tells its length alone: the bus times of its ends stay 0 (no span).
            s.at = Clock::now();
            s.queued = benchwindow::theWindow().captureWorker()->queue().liveCount();
            const uint64_t span = s.back - s.front;
            uint64_t seen = spanNs.load();
            while (span > seen && !spanNs.compare_exchange_weak(seen, span)) {}
            const std::shared_ptr<PacketStore> store = benchwindow::theWindow().captureSession().store().current();
            s.stored = store->size();
            if (s.stored)
                s.storedLast = store->timestampAt(s.stored - 1);
            {
                std::lock_guard<std::mutex> lock(samplesMtx);
                samples.push_back(s);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> spanNs{0};
    std::mutex samplesMtx;
    std::vector<QueueSample> samples;
    std::thread thread;
};

// Memory the store, the three models and the records say they hold.
size_t accountedBytes()
{
    size_t n = benchwindow::theWindow().captureSession().store().bytesHeld() +
               benchwindow::theWindow().captureSession().packets().bytesHeld() +
               benchwindow::theWindow().captureSession().transfers().bytesHeld() +
               benchwindow::theWindow().captureSession().parse().bytesHeld();
    for (const RowFeed* feed : benchwindow::theWindow().captureSession().packets().findChildren<RowFeed*>())
        n += feed->recordsHeld() * sizeof(RowRecord);
    return n;
}

RowTreeView* packetView()
{
    return theWindow().findChild<RowTreeView*>(QStringLiteral("treeView_RawData"));
}

// Ctrl+End in the packet view, painted: milliseconds.
double ctrlEndPaint()
{
    RowTreeView* view = packetView();
    view->setFocus();
    QElapsedTimer clock;
    clock.start();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_End, Qt::ControlModifier);
    QCoreApplication::sendEvent(view, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_End, Qt::ControlModifier);
    QCoreApplication::sendEvent(view, &release);
    view->viewport()->repaint();
    return clock.nsecsElapsed() / 1e6;
}

void setCapture(const char* profile, const char* speedup, const char* packets)
{
    qputenv("VIDADEZOVA_PROFILE", profile);
    qputenv("VIDADEZOVA_SPEEDUP", speedup);
    if (packets)
        qputenv("VIDADEZOVA_PACKETS", packets);
    else
        qunsetenv("VIDADEZOVA_PACKETS");
}

// Empties the window without its unsaved question (the capture is thrown away).
void discardCapture()
{
    auto* timer = new QTimer;
    timer->setInterval(1);
    QObject::connect(timer, &QTimer::timeout, timer, [timer] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            box->button(QMessageBox::Discard)->click();
        }
    });
    timer->start();
    theWindow().on_action_clear_triggered();
    delete timer;  // when no question was asked
    QCoreApplication::processEvents();
}

// The capture library at its real rate for range(0) seconds.
void BM_LiveRealRate(benchmark::State& state, const char* profile)
{
    const int seconds = int(state.range(0));
    for (auto _ : state) {
        theWindow();
        setCapture(profile, "1", nullptr);
        PaintCounter counter;
        packetView()->viewport()->installEventFilter(&counter);
        const size_t rssBefore = benchdata::residentBytes();
        const size_t accountedBefore = accountedBytes();

        std::fprintf(stderr, "%5s %10s %10s %9s %9s %9s %10s %10s %9s\n", "s", "stored", "taken/s", "span_ms", "queued",
                     "paints", "rss_MB", "held_MB", "gui_gap_ms");
        auto watch = std::make_unique<QueueWatch>();
        answerTraceConfig();
        action("action_start")->trigger();

        QElapsedTimer clock;
        clock.start();
        QElapsedTimer tick;
        tick.start();
        int lastPaints = 0, minPaints = 1 << 30, second = 0;
        uint32_t lastStored = 0;
        double maxGuiGap = 0;
        QEventLoop loop;
        QTimer perSecond;
        perSecond.setInterval(1000);
        perSecond.setTimerType(Qt::PreciseTimer);
        QObject::connect(&perSecond, &QTimer::timeout, &loop, [&] {
            const double gap = tick.nsecsElapsed() / 1e6;
            tick.restart();
            maxGuiGap = std::max(maxGuiGap, gap);
            ++second;
            const int paints = counter.paints.load() - lastPaints;
            lastPaints += paints;
            const uint32_t stored = uint32_t(benchwindow::theWindow().captureSession().store().size());
            if (second > 1)  // the first second holds the open and the enumeration
                minPaints = std::min(minPaints, paints);
            const size_t queued = benchwindow::theWindow().captureWorker()->queue().liveCount();
            std::fprintf(stderr, "%5d %10u %10u %9.1f %9zu %9d %10.1f %10.1f %9.0f\n", second, stored,
                         stored - lastStored, watch->takeSpanMs(), queued, paints,
                         benchdata::residentBytes() / 1048576.0, accountedBytes() / 1048576.0, gap);
            lastStored = stored;
            if (second >= seconds)
                loop.quit();
        });
        perSecond.start();
        loop.exec();
        // Its lines end with the run; it would otherwise fire on during Stop and the clean-up
        // after it, which at millions of rows outlast a second, and read the queue watch gone.
        perSecond.stop();
        const double runSeconds = clock.nsecsElapsed() / 1e9;

        // With everything held and the capture still running.
        const uint32_t held = uint32_t(benchwindow::theWindow().captureSession().store().size());
        const double endPaint = ctrlEndPaint();
        QElapsedTimer stopClock;
        stopClock.start();
        const Clock::time_point stopAt = Clock::now();
        double answeredAt = -1;
        QMetaObject::Connection answer = QObject::connect(
            theWindow().findChild<LibraryCalls*>(), &LibraryCalls::answered, &theWindow(),
            [&] { answeredAt = stopClock.nsecsElapsed() / 1e6; }, Qt::DirectConnection);
        action("action_stop")->trigger();
        const double stopReturn = stopClock.nsecsElapsed() / 1e6;
        runUntil([] { return action("action_start")->isEnabled(); });
        // The window enables Start as it takes the answer.
        const double stopClosed = answeredAt;
        QObject::disconnect(answer);
        runUntil([] { return benchwindow::theWindow().captureWorker()->isIdle(); });
        QCoreApplication::sendPostedEvents();
        const double stopShown = stopClock.nsecsElapsed() / 1e6;
        const std::vector<QueueSample> samples = watch->take();
        watch.reset();

        // The bus clock's start on the wall clock: a packet is never queued before its bus
        // time, so the earliest (sample time - newest bus time) is the closest estimate.
        Clock::time_point origin = Clock::time_point::max();
        for (const QueueSample& s : samples) {
            if (s.queued && s.back)
                origin = std::min(origin, s.at - std::chrono::nanoseconds(s.back));
            else if (s.stored)
                origin = std::min(origin, s.at - std::chrono::nanoseconds(s.storedLast));
        }
        // Stop has taken effect once the store stops growing: the library has closed and the
        // worker has stored what was queued.
        double stopStored = 0;
        for (size_t i = 1; i < samples.size(); ++i) {
            if (samples[i].stored != samples[i - 1].stored && samples[i].at > stopAt)
                stopStored = std::chrono::duration<double, std::milli>(samples[i].at - stopAt).count();
        }
        double maxBehind = 0, maxSpan = 0;
        size_t maxQueued = 0;
        for (const QueueSample& s : samples) {
            if (!s.queued || !s.back || origin == Clock::time_point::max())
                continue;
            const double behind = std::chrono::duration<double, std::milli>(s.at - origin).count() - s.front / 1e6;
            maxBehind = std::max(maxBehind, behind);
            maxSpan = std::max(maxSpan, (s.back - s.front) / 1e6);
            maxQueued = std::max(maxQueued, s.queued);
        }
        const size_t rssAfter = benchdata::residentBytes();
        const size_t accountedAfter = accountedBytes();
        packetView()->viewport()->removeEventFilter(&counter);

        state.SetIterationTime(runSeconds);
        state.counters["packets"] = held;
        state.counters["taken_per_s"] = held / runSeconds;
        state.counters["queue_behind_max_ms"] = maxBehind;
        state.counters["queue_span_max_ms"] = maxSpan;
        state.counters["queued_max"] = double(maxQueued);
        state.counters["repaints_min_per_s"] = minPaints;
        state.counters["repaints_per_s"] = counter.paints.load() / runSeconds;
        state.counters["gui_gap_max_ms"] = maxGuiGap;
        state.counters["rss_per_packet"] = double(rssAfter - rssBefore) / held;
        state.counters["held_per_packet"] = double(accountedAfter - accountedBefore) / held;
        state.counters["ctrl_end_ms"] = endPaint;
        state.counters["stop_return_ms"] = stopReturn;
        state.counters["stop_stored_ms"] = stopStored;
        state.counters["stop_closed_ms"] = stopClosed;
        state.counters["stop_shown_ms"] = stopShown;
        discardCapture();
    }
}

// range(0) packets from the capture library at speed-up max, until every view is complete.
void BM_LiveMax(benchmark::State& state, const char* profile)
{
    const QByteArray packets = QByteArray::number(qlonglong(state.range(0)));
    for (auto _ : state) {
        setCapture(profile, "max", packets.constData());
        PaintCounter counter;
        packetView()->viewport()->installEventFilter(&counter);
        const size_t rssBefore = benchdata::residentBytes();
        auto watch = std::make_unique<QueueWatch>();
        answerTraceConfig();
        QElapsedTimer clock;
        clock.start();
        action("action_start")->trigger();
        // The library ends the capture after the last packet; the window then closes it.
        runUntil(
            [] { return action("action_start")->isEnabled() && benchwindow::theWindow().captureWorker()->isIdle(); });
        QCoreApplication::sendPostedEvents();
        const double total = clock.nsecsElapsed() / 1e9;
        const std::vector<QueueSample> samples = watch->take();
        watch.reset();
        // From the first packet stored: the dialog and the library's open are not counted.
        double first = 0;
        for (const QueueSample& s : samples) {
            if (s.stored) {
                first = std::chrono::duration<double>(s.at - samples.front().at).count();
                break;
            }
        }
        const double seconds = total - first;
        size_t maxQueued = 0;
        for (const QueueSample& s : samples)
            maxQueued = std::max(maxQueued, s.queued);
        packetView()->viewport()->removeEventFilter(&counter);

        state.SetIterationTime(seconds);
        state.counters["packets"] = int(benchwindow::theWindow().captureSession().store().size());
        state.counters["repaints_per_s"] = counter.paints.load() / seconds;
        state.counters["queued_max"] = double(maxQueued);
        state.counters["bytes_per_packet"] = double(benchdata::residentBytes() - rssBefore) / double(state.range(0));
        discardCapture();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK_CAPTURE(BM_LiveRealRate, bulk, "bulk")
    ->Arg(60)
    ->Arg(36)
    ->Arg(10)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_LiveMax, mixed, "mixed")
    ->Arg(1000000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LiveMax, bulk, "bulk")
    ->Arg(1000000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
