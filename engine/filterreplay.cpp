// The filter operation: rebuilds every view by replaying the packet store under new settings.
#include "filterreplay.h"

#include "dataparse.h"
#include "interface.h"

#include <QDebug>

bool filterReplay(interface* worker, const FilterSettings& settings,
                  const std::function<void()>& clearViews)
{
    if (dataParse::PackageGetSize() == 0)
        qDebug("***************sData is empty!!!");

    worker->data_proc_pause();
    worker->quit();
    if (!worker->wait(2000))
        qCritical("Thread termination timeout!");

    // The pause moves packets still queued by a live capture into the store undecoded; the
    // replay is what shows them, so an empty store is judged only now.
    const bool replay = dataParse::PackageGetSize() > 0;
    if (replay)
        clearViews();

    // The worker thread is stopped: the fresh decoder can be written from here.
    dataParse* decoder = worker->dataParser.get();
    if (decoder) {
        for (uint8_t bit : kFilterBoxBits) {
            if (settings.mask & bit)
                decoder->PackageSetMask(bit);
            else
                decoder->PackageClearMask(bit);
        }
        decoder->PackageSetAddr(settings.address, settings.endpoint);
    }

    worker->start(QThread::InheritPriority);
    if (replay)
        worker->save_package_proc();
    return replay;
}
