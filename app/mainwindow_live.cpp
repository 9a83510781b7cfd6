// Live captures from a stream (buslens -i FILE, -i -) and from extcap programs: the same live
// path as the capture library's (live queue, store, batches, Follow, status line, memory limit,
// Stop, Save), with the stream read on a thread of its own.
#include "mainwindow.h"

#include "ui_mainwindow.h"

#include "capturelimit.h"
#include "extcapcapture.h"
#include "packetqueue.h"
#include "processio.h"
#include "interface.h"
#include "streamcapture.h"

#include <QAction>
#include <QEventLoop>
#include <QFileInfo>
#include <QMessageBox>
#include <QStatusBar>
#include <QTimer>

// Starts a capture from a stream and returns false, before anything is prepared, when one is
// already active or settleUnsaved() does not agree. From here the source delivers into the
// worker's queue until its ended signal reaches liveSourceEnded().
bool MainWindow::startLiveInput(const QString &path)
{
    // live_source is tested as well because stopLiveSource() clears capture_running at once, while
    // the old source keeps its place until it has really ended.
    if (capture_running || live_source != LiveSource::None)
        return false;
    if (!files->settleUnsaved(QStringLiteral("Start Trace")))
        return false;
    prepareCapture();
    // The source is created once and reused, so ended stays connected a single time and each
    // capture's end is handled once.
    if (!stream_source) {
        stream_source = new StreamCapture(worker->sharedQueue(), &worker->store(), this);
        connect(stream_source, &StreamCapture::ended, this, &MainWindow::liveSourceEnded);
    }
    live_source = LiveSource::Stream;
    live_name = path == QLatin1String("-") ? QStringLiteral("standard input")
                                           : processio::displayName(QFileInfo(path).fileName());
    // The intake is opened before the source starts, so that its first packet already finds the
    // queue open.
    worker->queue().openIntake();
    // A regular file is one still being written: it is followed as it grows, until Stop.
    stream_source->start(path, path != QLatin1String("-") && QFileInfo(path).isFile());
    liveSourceStarted();
    return true;
}

// Asks nothing about unsaved packets and does not call prepareCapture(), so the caller has to have
// done both.
void MainWindow::startExtcapSource(const QString &program, const QStringList &arguments)
{
    if (!extcap_source) {
        extcap_source = new ExtcapCapture(worker->sharedQueue(), &worker->store(), this);
        connect(extcap_source, &ExtcapCapture::ended, this, &MainWindow::liveSourceEnded);
    }
    live_source = LiveSource::Extcap;
    live_name = processio::displayName(QFileInfo(program).fileName());
    worker->queue().openIntake();
    QString why;
    // A failed start is undone here: the source, the running flag, the limit timer and the buttons
    // go back to idle before the box opens its own event loop.
    if (!extcap_source->start(program, arguments, &why)) {
        live_source = LiveSource::None;
        capture_running = false;
        if (limit_timer)
            limit_timer->stop();
        ui->action_start->setEnabled(true);
        ui->action_stop->setEnabled(false);
        updateTitle();
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Start Trace"), why, QMessageBox::Ok, this);
        box.exec();
        return;
    }
    liveSourceStarted();
}

void MainWindow::liveSourceStarted()
{
    action_follow->setChecked(true);
    ui->action_start->setEnabled(false);
    ui->action_stop->setEnabled(true);
    ui->statusbar->showMessage(QStringLiteral("Capturing from %1").arg(live_name));
    updateTitle();
}

// Only requests the end. live_source stays set, and Start and Stop both stay disabled, until
// liveSourceEnded() runs, so no second capture can begin in between.
void MainWindow::stopLiveSource()
{
    capture_running = false;
    if (limit_timer)
        limit_timer->stop();
    ui->action_start->setEnabled(false);
    ui->action_stop->setEnabled(false);
    updateTitle();
    if (live_source == LiveSource::Stream)
        stream_source->stop();
    else if (live_source == LiveSource::Extcap)
        extcap_source->stop();
}

bool MainWindow::stopLiveSourceAndWait()
{
    if (live_source == LiveSource::None)
        return true;
    QEventLoop loop;
    QObject *source = live_source == LiveSource::Stream ? static_cast<QObject *>(stream_source)
                                                        : static_cast<QObject *>(extcap_source);
    // Connected before the stop is requested, so the signal cannot be missed. liveSourceEnded()
    // was connected earlier and therefore runs first: when the loop quits, live_source is already
    // None.
    if (live_source == LiveSource::Stream)
        connect(stream_source, &StreamCapture::ended, &loop, &QEventLoop::quit);
    else
        connect(extcap_source, &ExtcapCapture::ended, &loop, &QEventLoop::quit);
    Q_UNUSED(source);
    stopLiveSource();
    // SIGTERM, SIGKILL after 2 s, then the rest of the stream: a few seconds at most.
    QTimer::singleShot(ExtcapCapture::kTerminateMs + 3000, &loop, &QEventLoop::quit);
    // If the source ended during the stop call, quit() came before exec() and had no effect;
    // entering the loop then would wait for the timer.
    if (live_source != LiveSource::None)
        loop.exec();
    // False means that the timer ran out before the source ended.
    return live_source == LiveSource::None;
}

void MainWindow::liveSourceEnded()
{
    // Kept in a local because the field is reset before the result is fetched from the source that
    // ended. A repeated signal finds None and returns.
    const LiveSource was = live_source;
    if (was == LiveSource::None)
        return;
    live_source = LiveSource::None;
    capture_running = false;
    if (limit_timer)
        limit_timer->stop();
    ui->action_start->setEnabled(true);
    ui->action_stop->setEnabled(false);
    updateTitle();
    if (closing)
        return;
    const capturefile::Result r = was == LiveSource::Stream ? stream_source->result()
                                                            : extcap_source->streamResult();
    const qulonglong packets = was == LiveSource::Stream ? stream_source->packets()
                                                          : extcap_source->packets();
    // A stop at the limit has its own report, which replaces the status line and the box below.
    if (limit_reached) {
        reportLimitStop();
        return;
    }
    QString message;
    if (was == LiveSource::Extcap)
        message = extcap_source->endMessage();
    // A damaged stream ends the capture with the packet and the reason; everything before
    // it is kept.
    QString problem;
    if (r.damaged)
        problem = QStringLiteral("%1: %2").arg(live_name, r.warning);
    else if (!r.ok() && r.status != capturefile::Status::Cancelled)
        problem = r.message;
    if (!problem.isEmpty())
        message = message.isEmpty() ? problem : problem + QStringLiteral("\n\n") + message;
    QString status = QStringLiteral("Capture from %1 ended: %2 packets").arg(live_name).arg(packets);
    // A warning without damage appears in the status line alone; it leaves message empty and so
    // opens no box.
    if (!r.damaged && !r.warning.isEmpty())
        status += QStringLiteral(" (%1)").arg(r.warning);
    else if (!problem.isEmpty())
        status += QStringLiteral(" (%1)").arg(problem);
    ui->statusbar->showMessage(status);
    if (message.isEmpty())
        return;
    // The box is not modal and outlives this call, so it is on the heap and deletes itself when
    // closed.
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Start Trace"), message,
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("liveEnded"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
}

QString MainWindow::liveFifoPath() const
{
    return extcap_source ? extcap_source->fifoPath() : QString();
}

bool MainWindow::liveSourceRunning() const
{
    // Stays true between a stop request and the actual end, when capture_running is already false.
    return live_source != LiveSource::None;
}
