// Counts the statistics and problems of the held capture on a thread of its own, following it as it grows.
#pragma once

#include "busanalysis.h"

#include <QObject>

#include <atomic>
#include <memory>
#include <set>

class CaptureStore;
class PacketStore;
class QThread;
class QTimer;

using BusReportPtr = std::shared_ptr<const busanalysis::Report>;
Q_DECLARE_METATYPE(BusReportPtr)

// The counting itself, on the runner's thread.
class BusAnalysisJob : public QObject
{
    Q_OBJECT

public:
    // Counts the store's packets not yet counted (all of them for a store other than the last
    // one), then reports. Stops between chunks once generation moves past id.
    void count(const std::shared_ptr<PacketStore>& store, quint64 id);
    std::atomic<quint64> generation{0};

signals:
    void progress(quint64 id, quint32 done, quint32 total);
    void finished(quint64 id, BusReportPtr report);

private:
    std::weak_ptr<PacketStore> counted;
    std::unique_ptr<busanalysis::Analyzer> analyzer;
};

class BusAnalysisRunner : public QObject
{
    Q_OBJECT

public:
    // Counts captureStore's current store, which must outlive the runner.
    explicit BusAnalysisRunner(const CaptureStore& captureStore, QObject* parent = nullptr);
    ~BusAnalysisRunner() override;

    // Counting runs, and follows the capture, while anyone watches.
    void setWatched(const QObject* who, bool on);
    // Looks at the held capture now: counts what is new (the timer does this every 500 ms).
    void poll();
    // The last report, null before the first.
    BusReportPtr latest() const { return last; }
    // True while a count is under way.
    bool busy() const { return running != 0; }

signals:
    // done of total packets counted; done == total once the count is complete.
    void progress(quint32 done, quint32 total);
    void reportReady(BusReportPtr report);

private:
    const CaptureStore& capture;
    QThread* thread = nullptr;
    BusAnalysisJob* job = nullptr;
    QTimer* timer = nullptr;
    std::set<const QObject*> watchers;
    std::weak_ptr<PacketStore> store;  // the store the last count was of
    quint32 countedTo = 0;
    quint64 running = 0;  // id of the count under way, 0 when none
    quint64 nextId = 0;
    BusReportPtr last;
};
