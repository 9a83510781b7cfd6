// Capture controls: Start and Stop Trace, the end of a capture, the status line, closing the window.
#include "mainwindow.h"

#include "ui_mainwindow.h"

#include "capturelibrary.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "dialog.h"
#include "interface.h"

#include <QCloseEvent>
#include <QDebug>
#include <QLabel>
#include <QMessageBox>
#include <QThread>
#include <QTimer>

namespace {

// Run by the capture callback, on the library's thread, when the library ends the capture.
void captureEnded()
{
    if (mainWindow)
        mainWindow->stop_trace();
}

} // namespace

void MainWindow::on_action_start_triggered()
{
    if (capture_running)
        return;
    // One capture at a time: packets held from before are settled now and cleared once the
    // speed is chosen, so the new capture never lands behind the old one in the store.
    if (!settleUnsaved(QStringLiteral("Start Trace")))
        return;
    setCaptureEndHandler(&captureEnded);

    Dialog *dialog = new Dialog();
    ui->action_start->setEnabled(false);
    ui->action_stop->setEnabled(true);
    if (dialog->exec() != QDialog::Accepted) {
        // Cancelled: no capture, and the actions go back to Idle.
        delete dialog;
        ui->action_start->setEnabled(true);
        ui->action_stop->setEnabled(false);
        return;
    }

    if (dataParse::PackageGetSize() > 0 || package_imagemodel->rowCount() > 0) {
        clearCapture();
        // A fresh decoder under the filter bar's settings: nothing of the old capture's
        // transactions carries over.
        filterProc();
    }
    current_file.clear();
    const QString error = interfaceApi->startTrace();
    if (error.isEmpty()) {
        capture_running = true;
        capture_dirty = true;
        action_follow->setChecked(true);
        updateTitle();
    } else {
        QMessageBox box;
        box.setWindowTitle(QStringLiteral("Start Trace"));
        box.setText(error);
        box.setStandardButtons(QMessageBox::Cancel);
        box.exec();
        ui->action_start->setEnabled(true);
        ui->action_stop->setEnabled(false);
    }
    delete dialog;
}

void MainWindow::on_action_stop_triggered()
{
    ui->action_start->setEnabled(true);
    ui->action_stop->setEnabled(false);
    interfaceApi->stopTrace();
    capture_running = false;
    updateTitle();
}

void MainWindow::stop_trace()
{
    // The action states belong to this window's thread, and the library waits for its capture
    // thread when it is closed, so it is never closed from inside one of its own calls: from
    // there the stop is carried over to the window's thread and runs once the call returned.
    if (QThread::currentThread() != thread() || inCaptureCallback()) {
        QMetaObject::invokeMethod(this, &MainWindow::on_action_stop_triggered, Qt::QueuedConnection);
        return;
    }
    on_action_stop_triggered();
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
    label_status->setText(msg);
    status_timer->start();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (!settleUnsaved(QStringLiteral("Close"))) {
        event->ignore();
        return;
    }
    // A capture still running is closed first: its thread would otherwise go on feeding a
    // worker that is gone, and block for good once the live queue is full.
    interfaceApi->stopTrace();
    // So is a replay still filling the replay queue: its thread would outlive the window.
    interfaceApi->save_package_stop();

    interfaceApi->stopThread();
    if (!interfaceApi->waitForEnd(100)) {
        qDebug("Thread did not finish in time, forcing termination");
        interfaceApi->terminate();
        interfaceApi->wait();
    }
    qDebug("Thread stopped, accepting close event");
    event->accept();
}
