// The display filter bar in the window: above the packet view, Ctrl+/ to it, applied to the
// views through the row feed.
#include "mainwindow.h"

#include "capturesession.h"
#include "capturestore.h"
#include "ui_mainwindow.h"

#include "customtreemodel.h"
#include "dataparse.h"
#include "displayfilterbar.h"
#include "displayfiltermatch.h"
#include "interface.h"

#include <QAction>
#include <QLineEdit>
#include "rowtreeview.h"
#include <QVBoxLayout>

void MainWindow::setupDisplayFilter()
{
    display_filter = new DisplayFilterBar(ui->centralwidget);
    // The bar and the packet view in one column of the central area.
    RowTreeView* packets = ui->treeView_RawData;
    ui->horizontalLayout->removeWidget(packets);
    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(display_filter);
    column->addWidget(packets, 1);
    ui->horizontalLayout->addLayout(column);

    auto* focus = new QAction(QStringLiteral("Display Filter"), this);
    focus->setObjectName(QStringLiteral("action_display_filter"));
    focus->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Slash));
    focus->setShortcutContext(Qt::WindowShortcut);
    addAction(focus);
    connect(focus, &QAction::triggered, display_filter, &DisplayFilterBar::focusEdit);

    connect(display_filter, &DisplayFilterBar::filterApplied, this,
            [this] { row_feed->setDisplayFilter(display_filter->program()); });
    connect(row_feed, &RowFeed::filterDone, display_filter, [this] {
        // Without a capture running nothing more comes: the last transaction is decided too.
        if (!capture->running() && !row_feed->filterSettled()) {
            row_feed->settleFilter();
            return;
        }
        display_filter->showCount(quint64(package_imagemodel->rowCount()), quint64(session->store().size()));
    });
    // Packets outside control transfers take their class from the endpoints the descriptors
    // described.
    connect(
        worker, &interface::devicesChanged, row_feed,
        [this] {
            // The Devices dock takes the list; this reads the latest one delivered.
            if (const DeviceListPtr devices = worker->latestDevices())
                row_feed->setEndpointClasses(endpointClassesOf(*devices));
        },
        Qt::QueuedConnection);
}
