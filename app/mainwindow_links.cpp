// Links from a packet: its transaction and transfer in the transfers view and its request's
// block in the parse view, follow every selection of a packet; Alt+Up goes there; Ctrl+Down and
// Ctrl+Up step along the packets of one endpoint, Ctrl+E to the next error.
#include "mainwindow.h"

#include "capturesession.h"
#include "capturestore.h"
#include "crc.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "modelroles.h"
#include "packetdetails.h"
#include "packetstore.h"
#include "ui_mainwindow.h"
#include "usbrecords.h"

#include <QAction>
#include <QItemSelectionModel>
#include <QMenu>
#include "rowtreeview.h"

namespace {

// Rows searched by one step of Ctrl+Down, Ctrl+Up or Ctrl+E before it gives up.
constexpr int kStepRows = 2000000;
// Transfers before the one found by halving that may still hold a packet (endpoints interleave).
constexpr int kTransfersBack = 256;

// The top-level row whose first packet is the last one at or before position; -1 when none.
int lastRowAtOrBefore(const QAbstractItemModel* model, int position)
{
    int low = 0, high = model->rowCount();
    while (low < high) {
        const int mid = low + (high - low) / 2;
        if (firstPacketOf(model->index(mid, 0)) <= position)
            low = mid + 1;
        else
            high = mid;
    }
    return low - 1;
}

// The item below parent (itself included) that holds position among its packets, deepest
// first: a transaction of a transfer.
QModelIndex holderOf(const QModelIndex& item, int position)
{
    const QAbstractItemModel* model = item.model();
    for (int r = 0, n = model->rowCount(item); r < n; ++r) {
        const QModelIndex child = model->index(r, 0, item);
        const std::vector<int> packets = packetsOf(child);
        if (std::find(packets.begin(), packets.end(), position) != packets.end()) {
            // A transaction's children are its packets: the transaction is the deepest holder.
            if (model->rowCount(child) > 0 && model->hasChildren(model->index(0, 0, child))) {
                const QModelIndex deeper = holderOf(child, position);
                return deeper.isValid() ? deeper : child;
            }
            return child;
        }
    }
    return QModelIndex();
}

bool isError(const PacketStore& store, int position)
{
    const PacketStore::Packet p = store.at(uint32_t(position));
    if (p.length == 0)
        return false;
    if ((p.bytes[0] == Pid::STALL || p.bytes[0] == Pid::PRE_ERR) && p.length == 1)
        return true;
    return !usbcrc::packetError(p.bytes, p.length).empty();
}

bool isFailed(const QModelIndex& transfer)
{
    return transfer.data(ModelRole::Result).toString() == QLatin1String("Failed");
}

// The address and endpoint of the token a packet row belongs to, as the model knows them.
bool tokenOfRow(const QModelIndex& packet, int* address, int* endpoint)
{
    *address = packet.data(ModelRole::Address).toInt();
    *endpoint = packet.data(ModelRole::Endpoint).toInt();
    return packet.isValid() && *address >= 0 && *endpoint >= 0;
}

}  // namespace

void MainWindow::setupLinks()
{
    const struct {
        QAction** action;
        const char *name, *text;
        QKeySequence keys;
        void (MainWindow::*run)();
    } actions[] = {
        {&action_to_transaction, "action_to_transaction", "Go to Transaction", QKeySequence(Qt::ALT | Qt::Key_Up),
         &MainWindow::goToTransaction},
        {&action_next_on_endpoint, "action_next_on_endpoint", "Next Packet on This Endpoint",
         QKeySequence(Qt::CTRL | Qt::Key_Down), &MainWindow::nextOnEndpoint},
        {&action_previous_on_endpoint, "action_previous_on_endpoint", "Previous Packet on This Endpoint",
         QKeySequence(Qt::CTRL | Qt::Key_Up), &MainWindow::previousOnEndpoint},
        {&action_next_error, "action_next_error", "Next Error", QKeySequence(Qt::CTRL | Qt::Key_E),
         &MainWindow::nextError},
    };
    for (const auto& a : actions) {
        auto* action = new QAction(QString::fromLatin1(a.text), this);
        action->setObjectName(QLatin1String(a.name));
        action->setShortcut(a.keys);
        action->setShortcutContext(Qt::WindowShortcut);
        action->setToolTip(QStringLiteral("%1 (%2)").arg(action->text(), a.keys.toString(QKeySequence::NativeText)));
        connect(action, &QAction::triggered, this, a.run);
        ui->menu_T->addAction(action);
        addAction(action);
        *a.action = action;
    }
    action_next_error->setToolTip(
        QStringLiteral("Next Error: a STALL, an ERR handshake, a bad CRC or a Failed transfer (%1)")
            .arg(action_next_error->shortcut().toString(QKeySequence::NativeText)));
}

void MainWindow::linkFromPacket(int position)
{
    if (position < 0)
        return;
    QModelIndex holder;
    const int last = lastRowAtOrBefore(package_datamodel, position);
    for (int row = last; row >= 0 && row > last - kTransfersBack && !holder.isValid(); --row) {
        const QModelIndex transfer = package_datamodel->index(row, 0);
        holder = holderOf(transfer, position);
        if (!holder.isValid()) {
            const std::vector<int> own = packetsOf(transfer);
            if (std::find(own.begin(), own.end(), position) != own.end())
                holder = transfer;
        }
    }
    if (holder.isValid()) {
        for (QModelIndex up = holder.parent(); up.isValid(); up = up.parent())
            treeView_transfer->expand(up);
        treeView_transfer->selectionModel()->setCurrentIndex(holder, QItemSelectionModel::ClearAndSelect);
        treeView_transfer->scrollTo(holder);
    } else {
        treeView_transfer->selectionModel()->clear();
    }
    // The request whose SETUP starts the packet's transfer.
    QModelIndex transfer = holder;
    while (transfer.isValid() && transfer.parent().isValid())
        transfer = transfer.parent();
    const int setup = transfer.isValid() ? firstPacketOf(transfer) : -1;
    const int requestRow = setup >= 0 ? lastRowAtOrBefore(package_parsemodel, setup) : -1;
    const QModelIndex request = requestRow >= 0 ? package_parsemodel->index(requestRow, 0) : QModelIndex();
    if (request.isValid() && firstPacketOf(request) == setup) {
        treeView_parse->selectionModel()->setCurrentIndex(request, QItemSelectionModel::ClearAndSelect);
        treeView_parse->scrollTo(request);
    } else {
        treeView_parse->selectionModel()->clear();
    }
}

int MainWindow::currentPacket() const
{
    QModelIndex on = ui->treeView_RawData->currentIndex();
    while (on.parent().isValid())
        on = on.parent();
    return on.isValid() ? firstPacketOf(on) : -1;
}

void MainWindow::goToTransaction()
{
    const QModelIndex at = treeView_transfer->currentIndex();
    if (currentPacket() < 0 || !at.isValid())
        return;
    treeView_transfer->setFocus();
    treeView_transfer->scrollTo(at);
}

void MainWindow::nextOnEndpoint()
{
    stepOnEndpoint(1);
}
void MainWindow::previousOnEndpoint()
{
    stepOnEndpoint(-1);
}

void MainWindow::stepOnEndpoint(int step)
{
    const int position = currentPacket();
    const int from = position < 0 ? -1 : rowOfPacket(position);
    int address = -1, endpoint = -1;
    if (from < 0 || !tokenOfRow(package_imagemodel->index(from, 0), &address, &endpoint)) {
        on_msg_rcv(QStringLiteral("The packet selected belongs to no endpoint"));
        return;
    }
    const int rows = package_imagemodel->rowCount();
    for (int row = from + step, n = 0; row >= 0 && row < rows && n < kStepRows; row += step, ++n) {
        const QModelIndex item = package_imagemodel->index(row, 0);
        const int p = firstPacketOf(item);
        int a = -1, e = -1;
        if (p >= 0 && tokenOfRow(item, &a, &e) && a == address && e == endpoint) {
            selectPacket(p);
            return;
        }
    }
    on_msg_rcv(QStringLiteral("No %1 packet on address %2, endpoint %3")
                   .arg(step > 0 ? QStringLiteral("later") : QStringLiteral("earlier"))
                   .arg(address)
                   .arg(endpoint));
}

void MainWindow::nextError()
{
    const int position = currentPacket();
    const std::shared_ptr<PacketStore> store = session->store().current();
    // The first shown packet after the current one that is an error itself...
    int found = -1;
    const int rows = package_imagemodel->rowCount();
    for (int row = position < 0 ? 0 : rowOfPacket(position) + 1, n = 0; row < rows && n < kStepRows; ++row, ++n) {
        const int p = firstPacketOf(package_imagemodel->index(row, 0));
        if (p > position && isError(*store, p)) {
            found = p;
            break;
        }
    }
    // ... or the first packet of a Failed transfer that starts before it.
    for (int row = std::max(0, lastRowAtOrBefore(package_datamodel, position) + 1), n = 0;
         row < package_datamodel->rowCount() && n < kStepRows; ++row, ++n) {
        const QModelIndex transfer = package_datamodel->index(row, 0);
        const int first = firstPacketOf(transfer);
        if (found >= 0 && first >= found)
            break;
        if (first > position && isFailed(transfer)) {
            found = first;
            break;
        }
    }
    if (found < 0) {
        on_msg_rcv(QStringLiteral("No error after this packet"));
        return;
    }
    selectPacket(found);
}
