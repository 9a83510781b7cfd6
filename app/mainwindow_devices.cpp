// The Devices dock in the window: below the transfers view, fed by the worker, filtering on demand.
#include "mainwindow.h"

#include "capturesession.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "devicesdock.h"
#include "filterbar.h"
#include "interface.h"

#include <QDockWidget>
#include "rowtreeview.h"

void MainWindow::setUpDevicesDock()
{
    dock_devices = new DevicesDock(session->store(), this);
    dock_devices->setTransfersView(treeView_transfer);
    addDockWidget(Qt::LeftDockWidgetArea, dock_devices);
    splitDockWidget(dock_transfer, dock_devices, Qt::Vertical);

    // Only the latest list waits for the dock: it rebuilds once per list it takes.
    connect(
        worker, &interface::devicesChanged, dock_devices,
        [this] {
            const interface::DeviceDelivery d = worker->takeDevices();
            if (d.devices)
                dock_devices->offerDevices(*d.devices, d.capture, filter_bar->narrowed());
        },
        Qt::QueuedConnection);
    connect(package_datamodel, &QAbstractItemModel::modelReset, dock_devices, &DevicesDock::viewsCleared);
    // Filtering on a device clears the endpoint field; the replay then rebuilds every view.
    connect(dock_devices, &DevicesDock::filterRequested, this,
            [this](int address, int endpoint) { filter_bar->showEndpoint(address, endpoint); });
}
