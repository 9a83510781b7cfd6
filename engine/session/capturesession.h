// One capture as the program shows it: its packet store, the worker decoding it, the feed that
// takes the worker's row batches and the three models they fill.
#pragma once

#include "filterreplay.h"

#include <QObject>

#include <memory>

class CaptureStore;
class CustomTreeModel;
class RowFeed;
class interface;

// Made the same way by the window, buslens-dump, the tests and the benchmarks. Lives on the
// thread of the models (the GUI thread); the worker runs on a thread of its own and hands its
// batches to the feed through queued calls. Destroying the session ends the worker's threads.
class CaptureSession : public QObject
{
    Q_OBJECT

public:
    // A session over a store of its own.
    explicit CaptureSession(QObject* parent = nullptr);
    // A session over store, which must outlive it.
    explicit CaptureSession(CaptureStore& store, QObject* parent = nullptr);
    ~CaptureSession() override;

    CaptureStore& store() const { return *capture; }
    interface& worker() const { return *decoder; }
    RowFeed& feed() const { return *rows; }
    // "Package View", "Transfers View" and "Parse View".
    CustomTreeModel& packets() const { return *models[0]; }
    CustomTreeModel& transfers() const { return *models[1]; }
    CustomTreeModel& parse() const { return *models[2]; }
    CustomTreeModel& model(int view) const { return *models[view]; }
    // The views' titles, in the order of model().
    static QString viewTitle(int view);

    // Empties the three views (their titles stay) and drops the rows still on their way.
    void clearViews();
    // Clear: empties the views and puts a new empty store in place of the current one.
    void clear();
    // Rebuilds every view from the store under settings (the worker's decoder starts afresh
    // under them). With an empty store the views stay and the settings still reach the decoder.
    // True when a replay was started.
    bool rebuild(const FilterSettings& settings = FilterSettings());

    // True when the worker has nothing queued, decoded or pending and every batch it handed
    // over has reached the feed.
    bool isIdle() const;
    // Runs the calling thread's event loop until isIdle(), at most ms (negative: no bound), and
    // delivers the batches posted to the feed. False on time-out.
    bool waitUntilShown(int ms = -1);

    // Ends the worker's threads; the views stay as they are and take nothing more. For a tool
    // that is done decoding; worker() may not be used afterwards.
    void finish();

private:
    void make();

    std::unique_ptr<CaptureStore> owned;  // the store, unless one was given
    CaptureStore* capture;
    interface* decoder = nullptr;
    CustomTreeModel* models[3] = {};
    RowFeed* rows = nullptr;
};
