// What the window derives from the capture it shows, reset when the capture is replaced (Open,
// Clear, Start Trace) and re-checked when a filter change rebuilds the views; and the memory a
// replaced capture held, given back to the system.
#include "mainwindow.h"

#include "customtreemodel.h"
#include "findbar.h"
#include "packetdetails.h"
#include "packetsearch.h"
#include "selectionhistory.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include "rowtreeview.h"

#include <algorithm>

#include <malloc.h>

namespace {

// The store and the views free their chunks on more than one thread, and glibc keeps freed
// heap pages mapped: trimming once now and once after the frees went through hands them back.
void giveMemoryBack(QObject* context)
{
    malloc_trim(0);
    QTimer::singleShot(300, context, [] { malloc_trim(0); });
}

}  // namespace

void MainWindow::fitProgressText()
{
    // Wide enough for its whole text on one line; the status text beside it gives way.
    const int wanted = progress_replay->fontMetrics().horizontalAdvance(progress_replay->text()) + 48;
    if (wanted > progress_replay->minimumWidth())
        progress_replay->setMinimumWidth(std::min(wanted, 900));
}

void MainWindow::forgetFindResults()
{
    if (find_bar)
        find_bar->forgetResults();
}

void MainWindow::forgetHistory()
{
    history->clear();
}

void MainWindow::resetCaptureState()
{
    find_bar->captureReplaced();
    forgetHistory();
    // No selection of the old rows carries over (a rebuild would take it for the user's).
    for (RowTreeView* view : {ui->treeView_RawData, treeView_transfer, treeView_parse})
        view->selectionModel()->clear();
    details->showItem(QModelIndex());
    reselect_packet = -1;
    status_pending = false;
    pending_status.clear();
    label_status->clear();
    label_status->setToolTip(QString());
    giveMemoryBack(this);
}

void MainWindow::filterChanging()
{
    // The packet the user was on is selected again once the rebuilt packet view shows it; until
    // then, and for good when the filters hide it, the details show nothing.
    QModelIndex on = ui->treeView_RawData->currentIndex();
    while (on.parent().isValid())
        on = on.parent();
    reselect_packet = on.isValid() ? firstPacketOf(on) : -1;
    forgetFindResults();
    forgetHistory();
    details->showItem(QModelIndex());
}

void MainWindow::reselectAfterFilter()
{
    if (reselect_packet < 0 || rowOfPacket(reselect_packet) < 0)
        return;
    const int position = reselect_packet;
    reselect_packet = -1;
    selectPacket(position);
}
