// Capture controls: Start and Stop Trace, the end of a capture, the status line, closing the window.
#include "mainwindow.h"
#include "tracelog.h"

#include "ui_mainwindow.h"

#include "capturelibrary.h"
#include "capturelimit.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "dialog.h"
#include "interface.h"
#include "packetqueue.h"

#include <QCloseEvent>
#include <QDebug>
#include <QLabel>
#include <QMessageBox>
#include <QStatusBar>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace {

// Resident memory when the capture started: what the process gains from there on is the
// capture's, whatever holds it.
uint64_t residentAtStart = 0;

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
    if (!files->settleUnsaved(QStringLiteral("Start Trace")))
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

    const QString extcapProgram = dialog->extcapProgram();
    const QStringList extcapArguments = dialog->extcapArguments();
    delete dialog;
    prepareCapture();
    if (!extcapProgram.isEmpty()) {
        startExtcapSource(extcapProgram, extcapArguments);
        return;
    }
    callLibrary(true);
}

void MainWindow::prepareCapture()
{
    // A file being read would replace the capture.
    files->cancelOpen();
    if (dataParse::PackageGetSize() > 0 || package_imagemodel->rowCount() > 0) {
        clearCapture();
        // A fresh decoder under the filter bar's settings: nothing of the old capture's
        // transactions carries over.
        filterProc();
    }
    files->forgetFile();
    // Running from here on as far as the other actions go; a failed open undoes it.
    capture_running = true;
    // Packets may arrive, and the capture even end, before the library's answer to the open
    // comes back here: they are unsaved from now on.
    files->setUnsaved(true);
    limit_reached = false;
    ui->statusbar->clearMessage();
    if (!limit_timer) {
        limit_timer = new QTimer(this);
        limit_timer->setInterval(100);
        connect(limit_timer, &QTimer::timeout, this, &MainWindow::checkCaptureMemory);
    }
    limit_timer->start();
    residentAtStart = capturelimit::residentBytes();
    stop_wanted = false;
}

void MainWindow::on_action_stop_triggered()
{
    if (closing)
        return;  // the close of the window closes the library
    // Nothing delivered after the Stop is stored, however long the library takes to close.
    worker->queue().closeIntake();
    if (live_source != LiveSource::None) {
        stopLiveSource();
        return;
    }
    capture_running = false;
    if (limit_timer)
        limit_timer->stop();
    updateTitle();
    if (library_call == LibraryCall::None && !interface::traceOpen()) {
        ui->action_start->setEnabled(true);  // nothing to close
        ui->action_stop->setEnabled(false);
        return;
    }
    // Start comes back once the library has answered the close.
    ui->action_start->setEnabled(false);
    ui->action_stop->setEnabled(false);
    if (library_call == LibraryCall::Open) {
        stop_wanted = true;  // one call at a time: the close follows the open's answer
        return;
    }
    if (library_call == LibraryCall::None)
        callLibrary(false);
}

void MainWindow::callLibrary(bool open)
{
    library_call = open ? LibraryCall::Open : LibraryCall::Close;
    if (open)
        libraryCalls->call([w = worker] { return w->startTrace(); });
    else
        libraryCalls->call([w = worker] {
            w->stopTrace();
            return QString();
        });
}

void MainWindow::libraryAnswered(const QString &result)
{
    const LibraryCall call = library_call;
    library_call = LibraryCall::None;
    if (not_answering_box)
        not_answering_box->close();
    if (closing)
        return;
    if (call == LibraryCall::Close && limit_reached)
        reportLimitStop();
    if (call == LibraryCall::Open && !stop_wanted) {
        if (result.isEmpty()) {
            files->setUnsaved(true);
            action_follow->setChecked(true);
            updateTitle();
            ui->action_start->setEnabled(false);
            ui->action_stop->setEnabled(true);
            return;
        }
        capture_running = false;
        updateTitle();
        QMessageBox box;
        box.setWindowTitle(QStringLiteral("Start Trace"));
        box.setText(result);
        box.setStandardButtons(QMessageBox::Cancel);
        box.exec();
    } else if (call == LibraryCall::Open) {
        // Stopped before the open answered: a capture that opened has still taken packets.
        if (result.isEmpty())
            files->setUnsaved(true);
        stop_wanted = false;
        callLibrary(false);
        return;
    }
    ui->action_start->setEnabled(true);
    ui->action_stop->setEnabled(false);
    updateTitle();
}

void MainWindow::libraryNotAnswering()
{
    if (closing)
        return;
    // Nothing more can be asked of the library; the window can still be used and closed. The
    // capture counts as ended: what it still delivers is not taken, and should the open answer
    // after all, the capture is closed at once.
    worker->queue().closeIntake();
    stop_wanted = true;
    capture_running = false;
    updateTitle();
    ui->action_start->setEnabled(false);
    ui->action_stop->setEnabled(false);
    if (!not_answering_box) {
        not_answering_box = new QMessageBox(QMessageBox::Warning,
                                            library_call == LibraryCall::Open ? QStringLiteral("Start Trace")
                                                                              : QStringLiteral("Stop Trace"),
                                            QStringLiteral("the capture library does not answer"),
                                            QMessageBox::Ok, this);
        not_answering_box->setAttribute(Qt::WA_DeleteOnClose);
        not_answering_box->setModal(false);
        not_answering_box->show();
    }
}

uint64_t MainWindow::captureMemory() const
{
    // What the store, the decoder's held-back data, the views' arrays and the live queue
    // count, or, when more, the resident
    // memory gained since the capture started: that also holds the views' widgets, the
    // decoder's state, the device lists and everything else the capture made grow.
    const uint64_t counted = dataParse::PackageBytesHeld() + dataParse::DecoderBytesHeld()
                             + package_imagemodel->bytesHeld()
                             + package_datamodel->bytesHeld() + package_parsemodel->bytesHeld()
                             + worker->queue().liveBytes();
    const uint64_t resident = capturelimit::residentBytes();
    return std::max(counted, resident > residentAtStart ? resident - residentAtStart : 0);
}

void MainWindow::checkCaptureMemory()
{
    if (!capture_running || limit_reached)
        return;
    const uint64_t used = captureMemory();
    const uint64_t limit = capturelimit::limit();
    if (used < limit && !worker->queue().intakeClosed()) {
        // Between two looks the intake takes only as many packets as the rest of the limit
        // holds at what a packet has cost so far; then the library waits for the next look,
        // which lets more in or stops the capture. Nothing is dropped on that estimate.
        const uint64_t packets = uint64_t(dataParse::PackageGetSize());
        if (packets >= 1000)
            worker->queue().setAllowance(int64_t((limit - used) / std::max<uint64_t>(1, used / packets)));
        return;
    }
    limit_reached = true;
    // No packet is taken from here on; those queued still go into the store.
    worker->queue().closeIntake();
    on_action_stop_triggered();
    // A live source's end reports it.
    if (live_source == LiveSource::None && !libraryCalls->pending() && !interface::traceOpen())
        reportLimitStop();
}

void MainWindow::reportLimitStop()
{
    // The library has stopped delivering; once the worker has stored what was queued, the
    // store holds all the capture kept. Until then the window goes on (no wait here).
    if (!worker->isIdle()) {
        QTimer::singleShot(20, this, &MainWindow::reportLimitStop);
        return;
    }
    const qulonglong kept = qulonglong(dataParse::PackageGetSize());
    const qulonglong mb = capturelimit::limitMegabytes();
    // What the library delivered after the limit closed the intake, until its close returned.
    const qulonglong dropped = worker->queue().dropped();
    QString status = QStringLiteral("Capture stopped at the memory limit of %1 MB: %2 packets kept").arg(mb).arg(kept);
    QString text = QStringLiteral("The capture reached the memory limit of %1 MB and was stopped. %2 packets "
                                  "were kept.")
                       .arg(mb)
                       .arg(kept);
    if (dropped > 0) {
        status += QStringLiteral(", %1 dropped").arg(dropped);
        text += QStringLiteral(" %1 packets that came after it were dropped.").arg(dropped);
    }
    ui->statusbar->showMessage(status);
    auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("Start Trace"), text,
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("limitMessage"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Not modal: the window stays in use while the message is shown.
    box->setModal(false);
    box->show();
}

bool MainWindow::stopCaptureAndWait()
{
    if (live_source != LiveSource::None)
        return stopLiveSourceAndWait();
    on_action_stop_triggered();
    // The close may follow an open still out: wait for each answer in turn.
    while (libraryCalls->pending() && !libraryCalls->notAnswering()) {
        if (!libraryCalls->waitForAnswer(libraryCalls->answerTimeLeft()))
            return false;
    }
    return !libraryCalls->pending();
}

void MainWindow::stop_trace()
{
    // The action states belong to this window's thread, and the library waits for its capture
    // thread when it is closed, so it is never closed from inside one of its own calls: from
    // there the stop is carried over to the window's thread and runs once the call returned.
    if (QThread::currentThread() != thread() || inCaptureCallback()) {
        // Queued by the slot's name: Qt then makes and reads the queued call inside its own
        // code, where ThreadSanitizer sees no hand-over to miss (a functor's slot object would
        // be made by our code on the library's thread and read on this one).
        QMetaObject::invokeMethod(this, "on_action_stop_triggered", Qt::QueuedConnection);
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
    label_status->setToolTip(msg);
    label_status->setText(msg);
    status_timer->start();
}

void MainWindow::closeEvent(QCloseEvent *event)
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
    endCaptureForClose();
    qCDebug(lcTrace, "Thread stopped, accepting close event");
    event->accept();
}

void MainWindow::endCaptureForClose()
{
    closing = true;
    // A capture still running is closed first: its thread would otherwise go on feeding a
    // worker that is gone. From here on its packets are not taken, so it never waits for room
    // in the live queue while the library closes it.
    worker->queue().closeIntake();
    stopLiveSourceAndWait();
    bool answering = !libraryCalls->notAnswering();
    if (answering && libraryCalls->pending())
        answering = libraryCalls->waitForAnswer(libraryCalls->answerTimeLeft());
    if (answering && interface::traceOpen()) {
        callLibrary(false);
        answering = libraryCalls->waitForAnswer(LibraryCalls::kAnswerTimeoutMs);
    }
    if (not_answering_box) {
        not_answering_box->close();
    } else if (!answering) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Close"),
                        QStringLiteral("the capture library does not answer"), QMessageBox::Ok, this);
        box.exec();
    }
    // The library's thread, if it never answered, is left to it. The worker ends after the
    // packet it is decoding, whatever the queues hold, and keeps the queued live packets.
    worker->shutdown();
}
