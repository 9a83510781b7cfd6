// Watching the mapped capture file the shown packets come from.
#include "mappedfileguard.h"

#include "mappedfile.h"
#include "packetstore.h"

MappedFileGuard::MappedFileGuard(QObject* parent) : QObject(parent)
{
    timer.setInterval(1000);
    connect(&timer, &QTimer::timeout, this, &MappedFileGuard::check);
}

void MappedFileGuard::watch(const std::shared_ptr<const PacketStore>& shown, const QString& file)
{
    stop();
    if (!shown || !shown->external())
        return;
    store = shown;
    path = file;
    timer.start();
}

void MappedFileGuard::stop()
{
    timer.stop();
    store.reset();
    path.clear();
}

bool MappedFileGuard::check()
{
    const std::shared_ptr<const PacketStore> shown = store.lock();
    if (!shown) {
        stop();  // cleared or replaced: nothing of the file is shown any more
        return true;
    }
    const QString trouble = mappedFileTrouble(*shown, path);
    if (trouble.isEmpty())
        return true;
    stop();
    emit troubled(trouble);
    return false;
}
