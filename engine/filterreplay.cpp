// The filter operation: rebuilds every view by replaying the packet store under new settings.
#include "filterreplay.h"
#include "tracelog.h"

#include "dataparse.h"
#include "interface.h"

#include <QDebug>

bool filterReplay(interface* worker, const FilterSettings& settings, const std::function<void()>& clearViews)
{
    if (worker->store().size() == 0)
        qCDebug(lcTrace, "***************sData is empty!!!");

    // Ends the worker thread and gives it a fresh decoder.
    worker->data_proc_pause();

    // The pause moves packets still queued by a live capture into the store undecoded; the
    // replay is what shows them, so an empty store is judged only now.
    const bool replay = worker->store().size() > 0;
    if (replay)
        clearViews();
    worker->applyFilterSettings(settings);

    worker->start();
    if (replay)
        worker->save_package_proc();
    return replay;
}
