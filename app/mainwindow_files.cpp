// The window's side of capture files (filecontroller.*): Open and Save, dropped files, the
// title, the About box, and what the window does when a file's packets replace the capture.
#include "mainwindow.h"

#include "mappedfileguard.h"

#include "capturefile.h"
#include "capturesession.h"
#include "capturestore.h"
#include "dataparse.h"
#include "interface.h"

#include <QDebug>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMessageBox>
#include <QMimeData>

bool MainWindow::hasUnsavedPackets() const
{
    return files->hasUnsavedPackets();
}

bool MainWindow::settleRunningCapture(const QString& action)
{
    return capture->settleRunning(action);
}

void MainWindow::on_action_open_triggered()
{
    files->open();
}

bool MainWindow::openFile(const QString& path)
{
    return files->openFile(path);
}

bool MainWindow::isOpening() const
{
    return files->isOpening();
}

void MainWindow::on_action_save_triggered()
{
    files->save();
}

capturefile::Result MainWindow::writeStore(const QString& path, const std::shared_ptr<PacketStore>& store,
                                           capturefile::Format format)
{
    return writeOffThread(path, store, nullptr, format);
}

void MainWindow::showCapture(std::shared_ptr<PacketStore> store, uint64_t startTime)
{
    const bool empty = store->size() == 0;
    // Packets of a stopped capture still queued belong to the old store, not to the file's:
    // the pause puts them there before the file's store takes its place.
    worker->data_proc_pause();
    session->store().replace(std::move(store));
    if (!file_guard) {
        file_guard = new MappedFileGuard(this);
        connect(file_guard, &MappedFileGuard::troubled, this, [this](const QString& message) {
            // The packets shown can no longer be read as they were: the capture is closed.
            qWarning().noquote() << message;
            clearCapture();
            QMessageBox::warning(this, QStringLiteral("read usb data package"),
                                 message + QStringLiteral(". The capture was closed: open the file again "
                                                          "to read what it holds now."));
        });
    }
    file_guard->watch(session->store().current(), files->currentFile());
    resetCaptureState();
    session->store().setStartTime(startTime);
    // A capture without packets shows nothing: the rebuild below finds no packet to replay,
    // so the views are emptied here.
    if (empty)
        clearModels();
    filterProc();
    startAtTop();
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasUrls() && !FileController::droppedPath(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event)
{
    const QString path = FileController::droppedPath(event->mimeData());
    if (path.isEmpty())
        return;
    event->acceptProposedAction();
    openFile(path);
}

void MainWindow::updateTitle()
{
    const QString title = files->title(QStringLiteral("Buslens  ") + QStringLiteral(BUSLENS_WEB_ADDRESS));
    if (windowTitle() != title)
        setWindowTitle(title);
}

void MainWindow::showAbout()
{
    QMessageBox box(
        QMessageBox::NoIcon, QStringLiteral("About Buslens"),
        QStringLiteral("<b>Buslens %1</b><p>A viewer for USB 2.0 bus traces.</p>"
                       "<p>Licence: %2</p><p><a href=\"%3\" style=\"color: #cfe8ff\">%3</a></p>")
            .arg(QStringLiteral(BUSLENS_VERSION), QStringLiteral(BUSLENS_LICENCE), QStringLiteral(BUSLENS_WEB_ADDRESS)),
        QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("aboutBox"));
    box.setTextFormat(Qt::RichText);
    box.setTextInteractionFlags(Qt::TextBrowserInteraction);
    box.exec();
}
