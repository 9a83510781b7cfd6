// The statistics and problems count off the window's thread: a job object on a thread, polled by a timer.
#include "busanalysisrunner.h"

#include "capturestore.h"
#include "dataparse.h"
#include "packetstore.h"

#include <QThread>
#include <QTimer>

#include <future>

namespace {
// Packets counted between two looks at the generation, and between two progress reports.
constexpr uint32_t kChunk = 1u << 18;
}  // namespace

void BusAnalysisJob::count(const std::shared_ptr<PacketStore>& store, quint64 id)
{
    if (!store)
        return;
    if (counted.lock() != store || !analyzer) {
        analyzer = std::make_unique<busanalysis::Analyzer>();
        counted = store;
    }
    const uint32_t total = store->size();
    uint32_t at = analyzer->packetsSeen();
    while (at < total) {
        if (generation.load() != id)
            return;
        at = analyzer->addStore(*store, at, uint32_t(std::min<uint64_t>(uint64_t(at) + kChunk, total)));
        emit progress(id, at, total);
    }
    emit finished(id, std::make_shared<const busanalysis::Report>(analyzer->report()));
}

BusAnalysisRunner::BusAnalysisRunner(const CaptureStore& captureStore, QObject* parent)
    : QObject(parent), capture(captureStore)
{
    qRegisterMetaType<BusReportPtr>("BusReportPtr");
    thread = new QThread(this);
    thread->setObjectName(QStringLiteral("statistics"));
    job = new BusAnalysisJob;
    job->moveToThread(thread);
    connect(thread, &QThread::finished, job, &QObject::deleteLater);
    connect(
        job, &BusAnalysisJob::progress, this,
        [this](quint64 id, quint32 done, quint32 total) {
            if (id == running)
                emit progress(done, total);
        },
        Qt::QueuedConnection);
    connect(
        job, &BusAnalysisJob::finished, this,
        [this](quint64 id, const BusReportPtr& report) {
            if (id != running)
                return;
            running = 0;
            last = report;
            emit progress(report->packetsSeen, report->packetsSeen);
            emit reportReady(report);
        },
        Qt::QueuedConnection);
    // Wait until the thread has made its event loop's wake-up descriptor, so that the first
    // posted call and quit() follow its making in a way thread checkers can see.
    std::promise<void> ready;
    connect(
        thread, &QThread::started, job, [&ready] { ready.set_value(); }, Qt::DirectConnection);
    thread->start(QThread::LowPriority);
    ready.get_future().wait();
    disconnect(thread, &QThread::started, job, nullptr);

    timer = new QTimer(this);
    timer->setInterval(500);
    connect(timer, &QTimer::timeout, this, &BusAnalysisRunner::poll);
}

BusAnalysisRunner::~BusAnalysisRunner()
{
    job->generation.store(~quint64(0));
    thread->quit();
    thread->wait();
}

void BusAnalysisRunner::setWatched(const QObject* who, bool on)
{
    if (on)
        watchers.insert(who);
    else
        watchers.erase(who);
    if (watchers.empty()) {
        timer->stop();
    } else if (!timer->isActive()) {
        timer->start();
        poll();
    }
}

void BusAnalysisRunner::poll()
{
    const std::shared_ptr<PacketStore> now = capture.current();
    const bool sameStore = store.lock() == now;
    if (running != 0) {
        if (sameStore)
            return;                // the count under way goes on
        job->generation.store(0);  // another capture: drop that count
        running = 0;
    }
    if (sameStore && now->size() == countedTo && last)
        return;
    if (!sameStore && last) {
        // What was counted was another capture's.
        last.reset();
        emit reportReady(std::make_shared<const busanalysis::Report>());
    }
    store = now;
    countedTo = now->size();
    running = ++nextId;
    job->generation.store(running);
    const quint64 id = running;
    // The job holds the store only while it counts, so a Clear frees it soon after.
    QMetaObject::invokeMethod(
        job, [job = job, now, id] { job->count(now, id); }, Qt::QueuedConnection);
}
