// The Timeline dock in the window: below the views, following the packet view's selection, and
// choosing packets in it.
#include "mainwindow.h"

#include "capturesession.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "packetdetails.h"
#include "packetstore.h"
#include "timelinecollector.h"
#include "timelinedock.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QItemSelectionModel>
#include "rowtreeview.h"

void MainWindow::setUpTimelineDock()
{
    dock_timeline = new TimelineDock(worker, this);
    // Below the packet view only: the side docks keep their full height.
    setCorner(Qt::BottomLeftCorner, Qt::LeftDockWidgetArea);
    setCorner(Qt::BottomRightCorner, Qt::RightDockWidgetArea);
    addDockWidget(Qt::BottomDockWidgetArea, dock_timeline);
    TimelineView* view = dock_timeline->view();
    TimelineCollector* summary = dock_timeline->summary();

    // A click in a lane selects that packet in the packet view (and so in the others).
    connect(view, &TimelineView::packetChosen, this, [this](quint32 position) {
        if (selectPacket(int(position)))
            ui->treeView_RawData->setFocus();
    });
    // Every selection reaches the packet view, whose selected packet is the line.
    connect(ui->treeView_RawData->selectionModel(), &QItemSelectionModel::currentChanged, view,
            [view, capture = &session->store()](const QModelIndex& current) {
                const int position = firstPacketOf(current);
                const std::shared_ptr<PacketStore> store = capture->current();
                if (position >= 0 && uint32_t(position) < store->size())
                    view->setSelectedTime(store->timestampAt(uint32_t(position)));
                else
                    view->clearSelectedTime();
            });
    // Clear, Open and a filter's rebuild empty the views: the timeline starts again with them.
    connect(package_imagemodel, &QAbstractItemModel::modelReset, view, [view, summary] {
        summary->clear();
        view->clearSelectedTime();
        view->fitAll();
    });
    view->setFollow(action_follow->isChecked());
    connect(action_follow, &QAction::toggled, view, &TimelineView::setFollow);
}
