// Writing capture files off the window's thread (Save and Export Specified Packets), with the
// status bar's progress and Cancel, and the Export dialog's choice of packets.
#include "mainwindow.h"

#include "backgroundtask.h"
#include "captureformats.h"
#include "capturesession.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "exportdialog.h"
#include "packetdetails.h"
#include "packetrange.h"
#include "packetstore.h"
#include "processio.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QDebug>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QSettings>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include "rowtreeview.h"

#include <algorithm>

namespace {

// Lets the user choose packets and a target, then writes them on a background thread while the
// window keeps responding. exportPackets holds on to the store, gathers positions and passes them
// to writeOffThread, which spins a nested event loop until the writer finishes and so returns its
// result like a plain call. A null position list stands for the whole store. setupExport must run
// first, since the writing uses the action and the Cancel button it creates.
const QString kExportCaption = QStringLiteral("Export Specified Packets");

// The first listed extension counts as the format's default; the list must not be empty.
QString extensionOf(capturefile::Format format)
{
    return capturefile::fileFormat(format).extensions.front();
}

}  // namespace

void MainWindow::setupExport()
{
    action_export = new QAction(QStringLiteral("Export Specified Packets..."), this);
    action_export->setObjectName(QStringLiteral("action_export"));
    action_export->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_X));
    // The tip reads the shortcut back from the action, so the shortcut has to be set before it.
    action_export->setToolTip(QStringLiteral("Write all, the shown, the selected packets or a range of them to a "
                                             "file (%1)")
                                  .arg(action_export->shortcut().toString(QKeySequence::NativeText)));
    connect(action_export, &QAction::triggered, this, &MainWindow::exportPackets);
    ui->menu_F->insertAction(ui->actionExit_E, action_export);
    addAction(action_export);

    write_cancel = new QToolButton(this);
    write_cancel->setObjectName(QStringLiteral("cancel_write"));
    write_cancel->setText(QStringLiteral("Cancel"));
    write_cancel->setToolTip(QStringLiteral("Stop writing the file; no file is written"));
    write_cancel->hide();
    ui->statusbar->addPermanentWidget(write_cancel);
}

// Blocks its caller but not the window: events are still handled inside loop.exec(), so slots can
// run before this returns. The locals below are shared by reference with the writer and the
// progress display, and stay alive because the method leaves only after the loop ends.
capturefile::Result MainWindow::writeOffThread(const QString& path, const std::shared_ptr<PacketStore>& store,
                                               const std::vector<uint32_t>* positions, capturefile::Format format)
{
    capturefile::WriteControl control;
    capturefile::Result result;
    const size_t total = positions ? positions->size() : store->size();
    const uint64_t startTime = session->store().startTime();
    const QString name = processio::displayName(QFileInfo(path).fileName());
    QEventLoop loop;
    // closeEvent refuses to close the window while this is set, which keeps the window from going
    // away under the nested loop.
    writing = true;
    // Nothing else may replace or write the capture meanwhile; the window goes on answering.
    const QList<QAction*> held = {ui->action_open,  ui->action_save, ui->action_clear,
                                  ui->action_start, action_export,   menu_recent->menuAction()};
    // Entry i belongs to held[i]. Entry 3 is Start's and is read by that index below, so the order
    // of held matters.
    QList<bool> wasEnabled;
    for (QAction* a : held) {
        wasEnabled << a->isEnabled();
        a->setEnabled(false);
    }
    BackgroundTask writer;
    connect(&writer, &BackgroundTask::finished, &loop, &QEventLoop::quit);
    // Runs on the other thread: it touches no widgets, and result is read only after the loop has
    // quit.
    writer.run([&] {
        capturefile::PacketSource source =
            positions ? capturefile::PacketSource(*store, *positions) : capturefile::PacketSource(*store);
        source.watch(&control);
        result = capturefile::writeCapture(path, source, format, startTime);
    });
    auto show = [&] {
        progress_replay->setRange(0, 1000);
        // Scaled to thousandths: 500 of 2000 packets gives 250. The 64-bit product keeps large
        // counts from overflowing, and an empty total shows 0 instead of dividing by zero.
        progress_replay->setValue(total ? int(uint64_t(control.written()) * 1000 / total) : 0);
        progress_replay->setFormat(
            QStringLiteral("%1: %2 of %3 packets written").arg(name).arg(control.written()).arg(total));
        fitProgressText();
    };
    QTimer timer;
    timer.setInterval(100);
    connect(&timer, &QTimer::timeout, this, show);
    // The button outlives this call but control does not, so the connection is kept and cut after
    // the loop; a later click would otherwise reach a dead object.
    const QMetaObject::Connection cancel =
        connect(write_cancel, &QToolButton::clicked, this, [&control] { control.cancel(); });
    show();
    progress_replay->show();
    write_cancel->show();
    timer.start();
    loop.exec();
    disconnect(cancel);
    write_cancel->hide();
    progress_replay->hide();
    for (int i = 0; i < held.size(); ++i)
        held[i]->setEnabled(wasEnabled[i]);
    // Start stays off while a capture runs.
    ui->action_start->setEnabled(wasEnabled[3] && !capture->running());
    writing = false;
    return result;
}

void MainWindow::exportPackets()
{
    // The shared pointer keeps this store alive through the dialogs and the writing.
    const std::shared_ptr<PacketStore> store = session->store().current();
    const uint32_t held = store->size();
    if (held == 0) {
        QMessageBox::information(this, kExportCaption, QStringLiteral("There are no packets to export."));
        return;
    }
    // The packet view's rows stand for its packets, one each, in store order.
    const int rows = package_imagemodel->rowCount();
    std::vector<uint32_t> selected;
    // A selected row may be a child inside a packet's tree, so each is followed up to its
    // top-level row. Positions outside 0 to held - 1 are dropped.
    for (const QModelIndex& index : ui->treeView_RawData->selectionModel()->selectedRows()) {
        QModelIndex top = index;
        while (top.parent().isValid())
            top = top.parent();
        const int p = firstPacketOf(top);
        if (p >= 0 && uint32_t(p) < held)
            selected.push_back(uint32_t(p));
    }
    // Several selected rows can lead to one packet. unique() removes only neighbours, hence the
    // sort: 7, 3, 7 becomes 3, 7, also the store's order.
    std::sort(selected.begin(), selected.end());
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());

    ExportDialog dialog(held, uint32_t(rows), uint32_t(selected.size()), this);
    std::vector<uint32_t> positions;
    const std::vector<uint32_t>* chosen = nullptr;
    // Comes round again only after a range that does not parse; the same dialog then reopens. The
    // breaks inside the switch leave just the switch, and the one after it ends the loop.
    for (;;) {
        if (dialog.exec() != QDialog::Accepted)
            return;
        QString error;
        switch (dialog.which()) {
        // chosen stays null, which writes every packet; an empty list would mean none.
        case ExportDialog::Which::All: break;
        case ExportDialog::Which::Shown:
            positions.reserve(size_t(rows));
            for (int row = 0; row < rows; ++row) {
                const int p = firstPacketOf(package_imagemodel->index(row, 0));
                if (p >= 0 && uint32_t(p) < held)
                    positions.push_back(uint32_t(p));
            }
            chosen = &positions;
            break;
        case ExportDialog::Which::Selected: chosen = &selected; break;
        case ExportDialog::Which::Range:
            if (!packetrange::parse(dialog.rangeText(), held, positions, error)) {
                QMessageBox::warning(this, kExportCaption, error);
                continue;
            }
            chosen = &positions;
            break;
        }
        break;
    }

    QString path = QFileDialog::getSaveFileName(nullptr, kExportCaption, exportFolder(), dialog.formatFilter());
    if (path.isEmpty())
        return;
    const QString extension = extensionOf(dialog.format());
    if (QFileInfo(path).suffix().toLower() != extension)
        path += QLatin1Char('.') + extension;
    const size_t count = chosen ? chosen->size() : held;
    const capturefile::Result result = writeOffThread(path, store, chosen, dialog.format());
    const QString name = processio::displayName(QFileInfo(path).fileName());
    // Tested before ok(), so that a cancel the user asked for gets a status text and not a warning
    // box.
    if (result.status == capturefile::Status::Cancelled) {
        on_msg_rcv(QStringLiteral("Exporting to %1 was cancelled").arg(name));
        return;
    }
    if (!result.ok()) {
        qWarning().noquote() << result.message;
        QMessageBox::warning(this, kExportCaption, result.message);
        return;
    }
    // Reached only after a successful write, so a failed or cancelled export leaves the remembered
    // folder alone.
    QSettings().setValue(QStringLiteral("files/lastFolder"), QFileInfo(path).absolutePath());
    on_msg_rcv(QStringLiteral("Exported %1 packets to %2").arg(count).arg(name));
}

// Falls back to the home folder when none is remembered or the remembered one no longer exists.
QString MainWindow::exportFolder() const
{
    const QString folder = QSettings().value(QStringLiteral("files/lastFolder")).toString();
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QDir::homePath();
}
