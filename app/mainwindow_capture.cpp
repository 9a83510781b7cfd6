// The window's side of capturing (capturecontroller.*): Start and Stop Trace, the capture
// library's end, live input, the status line, and closing the window.
#include "mainwindow.h"

#include "capturesession.h"
#include "capturestore.h"
#include "interface.h"
#include "tracelog.h"

#include "ui_mainwindow.h"

#include "capturelibrary.h"
#include "customtreemodel.h"
#include "dataparse.h"

#include <QCloseEvent>
#include <QLabel>
#include <QTimer>

void MainWindow::on_action_start_triggered()
{
    // Run by the capture callback, on the library's thread, when the library ends the capture;
    // the window takes it out before its controller goes.
    setCaptureEndHandler([controller = capture] { controller->stopFromLibrary(); });
    capture->start();
}

void MainWindow::on_action_stop_triggered()
{
    capture->stop();
}

void MainWindow::stop_trace()
{
    capture->stopFromLibrary();
}

bool MainWindow::startLiveInput(const QString& path)
{
    return capture->startLiveInput(path);
}

bool MainWindow::liveSourceRunning() const
{
    return capture->liveSourceRunning();
}

QString MainWindow::liveFifoPath() const
{
    return capture->liveFifoPath();
}

void MainWindow::clearForCapture()
{
    if (session->store().size() > 0 || package_imagemodel->rowCount() > 0) {
        clearCapture();
        // A fresh decoder under the filter bar's settings: nothing of the old capture's
        // transactions carries over.
        filterProc();
    }
}

uint64_t MainWindow::captureBytesHeld() const
{
    return session->store().bytesHeld() + worker->decoderBytesHeld() + package_imagemodel->bytesHeld() +
           package_datamodel->bytesHeld() + package_parsemodel->bytesHeld();
}

void MainWindow::on_msg_rcv(QString msg)
{
    // The first text after a quiet spell shows at once; texts arriving faster than the timer's
    // interval wait for its tick, where only the latest is shown.
    if (status_timer->isActive()) {
        pending_status = std::move(msg);
        status_pending = true;
        return;
    }
    label_status->setToolTip(msg);
    label_status->setText(msg);
    status_timer->start();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // A file being written is finished or cancelled first (its Cancel is in the status bar).
    if (writing) {
        event->ignore();
        return;
    }
    if (!files->settleUnsaved(QStringLiteral("Close"))) {
        event->ignore();
        return;
    }
    files->cancelOpen(true);
    capture->endForClose();
    qCDebug(lcTrace, "Thread stopped, accepting close event");
    event->accept();
}
