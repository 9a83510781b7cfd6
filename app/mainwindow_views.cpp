// Working with the views: the Packet Details dock, selections that lead from a transfer or a
// request to its packets, Back and Forward along them (selectionhistory.*), Copy, the context
// menu, and Go to.
#include "mainwindow.h"

#include "capturesession.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "filterbar.h"
#include "itemtext.h"
#include "modelroles.h"
#include "packetdetails.h"
#include "packetrows.h"
#include "packetstore.h"
#include "selectionhistory.h"
#include "ui_mainwindow.h"
#include "usbrecords.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDockWidget>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include "rowtreeview.h"

#include <algorithm>

namespace {

// Depth-first view order of an index: the rows from the top down to it.
std::vector<int> pathOf(QModelIndex index)
{
    std::vector<int> path;
    // Walks from the item up to its top-level row, putting each row number in front: the third
    // child of top-level row 5 gives {5, 2}.
    for (; index.isValid(); index = index.parent())
        path.insert(path.begin(), index.row());
    return path;
}

}  // namespace

// Needs the session, the parse dock and the three views with their models already in place. The
// details and the history are created here, and the handlers connected below use both.
void MainWindow::setupViews()
{
    details = new PacketDetails(session->store(), this);
    details->setObjectName(QStringLiteral("packetDetails"));
    dock_details = new QDockWidget(QStringLiteral("Packet Details"), this);
    dock_details->setObjectName(QStringLiteral("dock_details"));
    dock_details->setAllowedAreas(Qt::AllDockWidgetAreas);
    // Without the closable feature the dock can be moved or floated but has no close button.
    dock_details->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    dock_details->setWidget(details);
    addDockWidget(Qt::RightDockWidgetArea, dock_details);
    splitDockWidget(dock_parse, dock_details, Qt::Vertical);

    RowTreeView* packets = ui->treeView_RawData;
    for (RowTreeView* view : {packets, treeView_transfer, treeView_parse}) {
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        view->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(view, &QWidget::customContextMenuRequested, this,
                [this, view](const QPoint& at) { showViewMenu(view, at); });
        // The connection is to the selection model the view has now. Setting another model on the
        // view would replace that object, and selections would no longer reach selectionMade().
        connect(view->selectionModel(), &QItemSelectionModel::currentChanged, this,
                [this, view](const QModelIndex& current) { selectionMade(view, current); });
    }
    // Enter (or a double click) on a transaction or transfer goes to its first packet.
    connect(treeView_transfer, &QAbstractItemView::activated, this, [this, packets](const QModelIndex& index) {
        // Focus moves only when a packet was selected; if the filters hide that packet and all
        // after it, the user stays in the transfers view.
        if (selectPacket(firstPacketOf(index)))
            packets->setFocus();
    });

    history = new SelectionHistory(this);
    connect(history, &SelectionHistory::placeChosen, this, &MainWindow::goToPlace);
    action_copy = new QAction(QStringLiteral("Copy"), this);
    action_copy->setObjectName(QStringLiteral("action_copy"));
    action_copy->setShortcut(QKeySequence::Copy);
    action_goto = new QAction(QStringLiteral("Go to Packet..."), this);
    action_goto->setObjectName(QStringLiteral("action_goto"));
    action_goto->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_G));
    connect(action_copy, &QAction::triggered, this, &MainWindow::copySelection);
    connect(action_goto, &QAction::triggered, this, &MainWindow::goToPacket);
    // Back and Forward belong to the history, which therefore has to exist before this loop. The
    // tool tip drops the dots, so "Go to Packet..." reads "Go to Packet" with its keys behind it.
    for (QAction* a : {history->backAction(), history->forwardAction(), action_copy, action_goto}) {
        a->setToolTip(QStringLiteral("%1 (%2)").arg(a->text().remove(QStringLiteral("...")),
                                                    a->shortcut().toString(QKeySequence::NativeText)));
        ui->menu_T->addAction(a);
        addAction(a);
    }

    view_menu = new QMenu(this);
    view_menu->setObjectName(QStringLiteral("viewMenu"));
}

// Positions count packets in the capture from 0, while rows count what the filters let through, so
// the two differ once anything is hidden. selectPacket() treats a result at or past the row count
// as no such row.
int MainWindow::firstRowAtOrAfter(int position) const
{
    return packetrows::firstRowAtOrAfter(*package_imagemodel, position);
}

int MainWindow::rowOfPacket(int position) const
{
    return packetrows::rowOfPacket(*package_imagemodel, position);
}

// Selects the packet at position or, when the filters hide it, the next one shown. Returns false
// for a negative position or when nothing is shown from there on. True therefore does not mean
// that exactly this packet was selected; goToPacket() reads the selection back to find out.
bool MainWindow::selectPacket(int position)
{
    if (position < 0)
        return false;
    const int row = firstRowAtOrAfter(position);
    if (row >= package_imagemodel->rowCount())
        return false;
    const QModelIndex target = package_imagemodel->index(row, 0);
    RowTreeView* packets = ui->treeView_RawData;
    packets->selectionModel()->setCurrentIndex(target, QItemSelectionModel::ClearAndSelect);
    packets->scrollTo(target, QAbstractItemView::PositionAtCenter);
    return true;
}

// Runs for each change of the current item in the three views. The selections it makes itself come
// back here through the same signal, and navigating turns them away. Without that, choosing a
// transfer would select its first packet, whose link would then move the choice on to the
// transaction inside the transfer.
void MainWindow::selectionMade(RowTreeView* view, const QModelIndex& index)
{
    if (navigating || !index.isValid())
        return;
    details->showItem(index);
    // A transaction, transfer or request leads to its first packet in the packet view, which
    // then shows the item's packets below the item's own details.
    navigating = true;
    if (view != ui->treeView_RawData) {
        selectPacket(firstPacketOf(index));
    } else {
        // A packet, however it was chosen (click, keys, Find, Go to), shows its transaction,
        // transfer and request in the other views.
        QModelIndex packet = index;
        while (packet.parent().isValid())
            packet = packet.parent();
        linkFromPacket(firstPacketOf(packet));
    }
    navigating = false;
    // Recorded once per choice, with the item the user picked and not the ones selected along with
    // it.
    history->record(view, index);
}

// Returns to a place from the history. While navigating is set, selectionMade() neither records
// the move as a new place nor fills the details, so the details are set here afterwards.
void MainWindow::goToPlace(QWidget* place, const QModelIndex& index)
{
    auto* view = qobject_cast<RowTreeView*>(place);
    navigating = true;
    view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    view->scrollTo(index);
    if (view != ui->treeView_RawData)
        selectPacket(firstPacketOf(index));
    navigating = false;
    details->showItem(index);
    view->setFocus();
}

QString MainWindow::copiedText(const RowTreeView* view)
{
    QModelIndexList chosen;
    const QItemSelectionModel* selection = view->selectionModel();
    // A selected row can contribute an index for each of its columns; column 0 stands for the row,
    // so it is copied once.
    for (const QModelIndex& index : selection->selectedIndexes())
        if (index.column() == 0)
            chosen << index;
    // With nothing selected, the current item is copied instead.
    if (chosen.isEmpty() && view->currentIndex().isValid())
        chosen << view->currentIndex();
    // The selection is not guaranteed to be in view order. Paths compare number by number, with a
    // parent before its children: {2}, {2, 0}, {2, 1}, {3}.
    std::sort(chosen.begin(), chosen.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return pathOf(a) < pathOf(b); });
    QStringList lines;
    for (const QModelIndex& index : chosen) {
        // An item whose parent is copied already comes with it.
        bool covered = false;
        for (QModelIndex up = index.parent(); up.isValid() && !covered; up = up.parent())
            covered = selection->isSelected(up);
        if (!covered)
            itemtext::appendItemLines(index, 0, lines);
    }
    // An empty result tells copySelection() to leave the clipboard as it is.
    return lines.isEmpty() ? QString() : lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

void MainWindow::copySelection()
{
    // Ctrl+C in a text (the details, a field) copies the text's selection, as it would without
    // this window-wide shortcut.
    QWidget* focus = QApplication::focusWidget();
    // The three views are excluded by name; any other focused widget qualifies if it has a copy()
    // slot, which is looked up at run time, so no list of text widget types is needed.
    if (focus && focus != ui->treeView_RawData && focus != treeView_transfer && focus != treeView_parse &&
        focus->metaObject()->indexOfSlot("copy()") >= 0) {
        QMetaObject::invokeMethod(focus, "copy");
        return;
    }
    // The packet view is the default, also when the focus is on something that is neither a view
    // nor has a copy() slot.
    RowTreeView* view = ui->treeView_RawData;
    for (RowTreeView* v : {treeView_transfer, treeView_parse})
        if (v->hasFocus())
            view = v;
    const QString text = copiedText(view);
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
}

void MainWindow::showViewMenu(RowTreeView* view, const QPoint& at)
{
    const QModelIndex index = view->indexAt(at);
    if (!index.isValid())
        return;
    // A click on a selected row keeps the whole selection, so Copy takes all of it. Any other row
    // becomes the current one first, which also moves the other views through selectionMade().
    if (!view->selectionModel()->isSelected(index))
        view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);

    const std::shared_ptr<PacketStore> store = session->store().current();
    const int first = firstPacketOf(index);
    // The token the item names (a packet's, a transaction's or transfer's), as the model knows
    // it; a block of the parse view names its request's SETUP packet.
    int address = index.data(ModelRole::Address).toInt();
    int endpoint = index.data(ModelRole::Endpoint).toInt();
    // An item without an address of its own borrows the one of its first packet, provided that
    // packet is shown. Otherwise the address stays negative and the two filter entries are
    // disabled.
    const int packetRow = address < 0 && first >= 0 ? rowOfPacket(first) : -1;
    if (packetRow >= 0) {
        const QModelIndex packet = package_imagemodel->index(packetRow, 0);
        address = packet.data(ModelRole::Address).toInt();
        endpoint = packet.data(ModelRole::Endpoint).toInt();
    }
    const bool addressed = first >= 0 && address >= 0 && endpoint >= 0;

    // The menu is reused: clearing it deletes the actions it owns, along with the index and store
    // their lambdas captured.
    view_menu->clear();
    // Copy works on the view that has the focus, so the clicked view is given it first.
    QAction* copy = view_menu->addAction(QStringLiteral("Copy"), this, [this, view] {
        view->setFocus();
        copySelection();
    });
    copy->setObjectName(QStringLiteral("menu_copy"));
    QAction* payload = view_menu->addAction(QStringLiteral("Copy payload as hex"), this, [index, store] {
        const QByteArray bytes = payloadOf(*store, packetsOf(index));
        QApplication::clipboard()->setText(QString::fromLatin1(bytes.toHex(' ')));
    });
    payload->setObjectName(QStringLiteral("menu_payload"));
    payload->setEnabled(!payloadOf(*store, packetsOf(index)).isEmpty());
    QAction* go = view_menu->addAction(QStringLiteral("Go to first packet"), this, [this, first] {
        if (selectPacket(first))
            ui->treeView_RawData->setFocus();
    });
    go->setObjectName(QStringLiteral("menu_first"));
    go->setEnabled(first >= 0);
    QAction* device = view_menu->addAction(QStringLiteral("Show only this device"), this,
                                           [this, address] { filter_bar->showDevice(address); });
    device->setObjectName(QStringLiteral("menu_device"));
    QAction* point = view_menu->addAction(QStringLiteral("Show only this endpoint"), this,
                                          [this, address, endpoint] { filter_bar->showEndpoint(address, endpoint); });
    point->setObjectName(QStringLiteral("menu_endpoint"));
    device->setEnabled(addressed);
    point->setEnabled(addressed);
    if (addressed) {
        device->setText(QStringLiteral("Show only this device (address %1)").arg(address));
        point->setText(QStringLiteral("Show only this endpoint (address %1, endpoint %2)").arg(address).arg(endpoint));
    }
    // popup() returns at once and the actions run later, which is why the lambdas capture their
    // values by copy.
    view_menu->popup(view->viewport()->mapToGlobal(at));
}

void MainWindow::goToPacket()
{
    const int held = int(session->store().size());
    QInputDialog dialog(this);
    dialog.setObjectName(QStringLiteral("gotoDialog"));
    dialog.setWindowTitle(QStringLiteral("Go to Packet"));
    dialog.setLabelText(QStringLiteral("Packet number (1 to %1):").arg(held));
    dialog.setInputMode(QInputDialog::IntInput);
    // The range goes beyond the packets held so that a larger number can be entered and answered
    // with a message, where a tighter limit would not accept it.
    dialog.setIntRange(1, std::numeric_limits<int>::max());
    // From the packet the user is on.
    QModelIndex on = ui->treeView_RawData->currentIndex();
    while (on.parent().isValid())
        on = on.parent();
    // Positions start at 0 and the numbers shown to the user at 1: position 41 is offered as
    // packet 42.
    dialog.setIntValue(on.isValid() && firstPacketOf(on) >= 0 ? firstPacketOf(on) + 1 : 1);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const int number = dialog.intValue();
    if (number > held) {
        on_msg_rcv(QStringLiteral("No packet %1: the capture holds %2 packets").arg(number).arg(held));
        return;
    }
    // Fails only when no packet from this one to the end is shown.
    if (!selectPacket(number - 1)) {
        on_msg_rcv(QStringLiteral("Packet %1 and those after it are hidden by the filters").arg(number));
        return;
    }
    // Tells whether the filters moved the choice on. If packet 5 is hidden and 7 is the next one
    // shown, position 4 was asked for, the selected row holds position 6, and the message names 5
    // and 7.
    const int shown = firstPacketOf(ui->treeView_RawData->currentIndex()) + 1;
    if (shown != number)
        on_msg_rcv(QStringLiteral("Packet %1 is hidden by the filters; packet %2 is the next one shown")
                       .arg(number)
                       .arg(shown));
    ui->treeView_RawData->setFocus();
}
