// Capturing: Start and Stop Trace, the capture library's calls and answers, live sources (a
// pcap stream, an extcap program) on the same live path as the library's (live queue, store,
// batches, Follow, status line, memory limit, Stop, Save), and the end of a capture on close.
#include "capturecontroller.h"

#include "capturefile.h"
#include "capturelibrary.h"
#include "capturelimit.h"
#include "dataparse.h"
#include "dialog.h"
#include "extcapcapture.h"
#include "filecontroller.h"
#include "interface.h"
#include "packetqueue.h"
#include "processio.h"
#include "streamcapture.h"

#include <QAction>
#include <QEventLoop>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QThread>
#include <QTimer>

#include <algorithm>

CaptureController::CaptureController(CaptureHost& captureHost, interface* captureWorker, FileController& fileController,
                                     QWidget* parentWindow, QStatusBar* statusBar, QAction* start, QAction* stop,
                                     QAction* follow)
    : QObject(parentWindow), host(captureHost), worker(captureWorker), files(fileController), window(parentWindow),
      status(statusBar), action_start(start), action_stop(stop), action_follow(follow)
{
    setObjectName(QStringLiteral("captureController"));
    // The capture library's open and close run off this thread; their answers come back here.
    libraryCalls = new LibraryCalls(&worker->queue(), this);
    connect(libraryCalls, &LibraryCalls::answered, this, &CaptureController::libraryAnswered, Qt::DirectConnection);
    connect(libraryCalls, &LibraryCalls::notAnsweringInTime, this, &CaptureController::libraryNotAnswering,
            Qt::DirectConnection);
}

bool CaptureController::libraryCallPending() const
{
    return libraryCalls->pending();
}

void CaptureController::setActions(bool startOn, bool stopOn)
{
    action_start->setEnabled(startOn);
    action_stop->setEnabled(stopOn);
}

void CaptureController::start()
{
    if (capture_running)
        return;
    // One capture at a time: packets held from before are settled now and cleared once the
    // speed is chosen, so the new capture never lands behind the old one in the store.
    if (!files.settleUnsaved(QStringLiteral("Start Trace")))
        return;

    Dialog* dialog = new Dialog();
    setActions(false, true);
    if (dialog->exec() != QDialog::Accepted) {
        // Cancelled: no capture, and the actions go back to Idle.
        delete dialog;
        setActions(true, false);
        return;
    }

    worker->store().setTraceSpeed(dialog->speedCode());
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

void CaptureController::prepareCapture()
{
    // A file being read would replace the capture.
    files.cancelOpen();
    host.clearForCapture();
    files.forgetFile();
    // Running from here on as far as the other actions go; a failed open undoes it.
    capture_running = true;
    // Packets may arrive, and the capture even end, before the library's answer to the open
    // comes back here: they are unsaved from now on.
    files.setUnsaved(true);
    limit_reached = false;
    status->clearMessage();
    if (!limit_timer) {
        limit_timer = new QTimer(this);
        limit_timer->setInterval(100);
        connect(limit_timer, &QTimer::timeout, this, &CaptureController::checkCaptureMemory);
    }
    limit_timer->start();
    residentAtStart = capturelimit::residentBytes();
    stop_wanted = false;
}

void CaptureController::stop()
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
    host.updateTitle();
    if (library_call == LibraryCall::None && !interface::traceOpen()) {
        setActions(true, false);  // nothing to close
        return;
    }
    // Start comes back once the library has answered the close.
    setActions(false, false);
    if (library_call == LibraryCall::Open) {
        stop_wanted = true;  // one call at a time: the close follows the open's answer
        return;
    }
    if (library_call == LibraryCall::None)
        callLibrary(false);
}

void CaptureController::callLibrary(bool open)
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

void CaptureController::libraryAnswered(const QString& result)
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
            files.setUnsaved(true);
            action_follow->setChecked(true);
            host.updateTitle();
            setActions(false, true);
            return;
        }
        capture_running = false;
        host.updateTitle();
        QMessageBox box;
        box.setWindowTitle(QStringLiteral("Start Trace"));
        box.setText(result);
        box.setStandardButtons(QMessageBox::Cancel);
        box.exec();
    } else if (call == LibraryCall::Open) {
        // Stopped before the open answered: a capture that opened has still taken packets.
        if (result.isEmpty())
            files.setUnsaved(true);
        stop_wanted = false;
        callLibrary(false);
        return;
    }
    setActions(true, false);
    host.updateTitle();
}

void CaptureController::libraryNotAnswering()
{
    if (closing)
        return;
    // Nothing more can be asked of the library; the window can still be used and closed. The
    // capture counts as ended: what it still delivers is not taken, and should the open answer
    // after all, the capture is closed at once.
    worker->queue().closeIntake();
    stop_wanted = true;
    capture_running = false;
    host.updateTitle();
    setActions(false, false);
    if (!not_answering_box) {
        not_answering_box =
            showNews(QMessageBox::Warning,
                     library_call == LibraryCall::Open ? QStringLiteral("Start Trace") : QStringLiteral("Stop Trace"),
                     QStringLiteral("the capture library does not answer"), QString());
    }
}

uint64_t CaptureController::captureMemory() const
{
    // What the store, the decoder's held-back data, the views' arrays and the live queue
    // count, or, when more, the resident
    // memory gained since the capture started: that also holds the views' widgets, the
    // decoder's state, the device lists and everything else the capture made grow.
    const uint64_t counted = host.captureBytesHeld() + worker->queue().liveBytes();
    const uint64_t resident = capturelimit::residentBytes();
    return std::max(counted, resident > residentAtStart ? resident - residentAtStart : 0);
}

void CaptureController::checkCaptureMemory()
{
    if (!capture_running || limit_reached)
        return;
    const uint64_t used = captureMemory();
    const uint64_t limit = capturelimit::limit();
    if (used < limit && !worker->queue().intakeClosed()) {
        // Between two looks the intake takes only as many packets as the rest of the limit
        // holds at what a packet has cost so far; then the library waits for the next look,
        // which lets more in or stops the capture. Nothing is dropped on that estimate.
        const uint64_t packets = uint64_t(worker->store().size());
        if (packets >= 1000)
            worker->queue().setAllowance(int64_t((limit - used) / std::max<uint64_t>(1, used / packets)));
        return;
    }
    limit_reached = true;
    // No packet is taken from here on; those queued still go into the store.
    worker->queue().closeIntake();
    stop();
    // A live source's end reports it.
    if (live_source == LiveSource::None && !libraryCalls->pending() && !interface::traceOpen())
        reportLimitStop();
}

void CaptureController::reportLimitStop()
{
    // The library has stopped delivering; once the worker has stored what was queued, the
    // store holds all the capture kept. Until then the window goes on (no wait here).
    if (!worker->isIdle()) {
        QTimer::singleShot(20, this, &CaptureController::reportLimitStop);
        return;
    }
    const qulonglong kept = qulonglong(worker->store().size());
    const qulonglong mb = capturelimit::limitMegabytes();
    // What the library delivered after the limit closed the intake, until its close returned.
    const qulonglong dropped = worker->queue().dropped();
    QString line = QStringLiteral("Capture stopped at the memory limit of %1 MB: %2 packets kept").arg(mb).arg(kept);
    QString text = QStringLiteral("The capture reached the memory limit of %1 MB and was stopped. %2 packets "
                                  "were kept.")
                       .arg(mb)
                       .arg(kept);
    if (dropped > 0) {
        line += QStringLiteral(", %1 dropped").arg(dropped);
        text += QStringLiteral(" %1 packets that came after it were dropped.").arg(dropped);
    }
    status->showMessage(line);
    showNews(QMessageBox::Information, QStringLiteral("Start Trace"), text, QStringLiteral("limitMessage"));
}

bool CaptureController::stopAndWait()
{
    if (live_source != LiveSource::None)
        return stopLiveSourceAndWait();
    stop();
    // The close may follow an open still out: wait for each answer in turn.
    while (libraryCalls->pending() && !libraryCalls->notAnswering()) {
        if (!libraryCalls->waitForAnswer(libraryCalls->answerTimeLeft()))
            return false;
    }
    return !libraryCalls->pending();
}

bool CaptureController::settleRunning(const QString& action)
{
    if (!capture_running)
        return true;
    QMessageBox box(QMessageBox::Question, action, QStringLiteral("A capture is running. Stop it first?"),
                    QMessageBox::Ok | QMessageBox::Cancel, window);
    box.setObjectName(QStringLiteral("runningQuestion"));
    box.button(QMessageBox::Ok)->setText(QStringLiteral("Stop Trace"));
    box.setEscapeButton(QMessageBox::Cancel);
    if (box.exec() != QMessageBox::Ok)
        return false;
    return stopAndWait();
}

void CaptureController::stopFromLibrary()
{
    // The action states belong to this window's thread, and the library waits for its capture
    // thread when it is closed, so it is never closed from inside one of its own calls: from
    // there the stop is carried over to the window's thread and runs once the call returned.
    if (QThread::currentThread() != thread() || inCaptureCallback()) {
        // Queued by the slot's name: Qt then makes and reads the queued call inside its own
        // code, where ThreadSanitizer sees no hand-over to miss (a functor's slot object would
        // be made by our code on the library's thread and read on this one).
        QMetaObject::invokeMethod(this, "stop", Qt::QueuedConnection);
        return;
    }
    stop();
}

void CaptureController::endForClose()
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
                        QStringLiteral("the capture library does not answer"), QMessageBox::Ok, window);
        box.exec();
    }
    // The library's thread, if it never answered, is left to it. The worker ends after the
    // packet it is decoding, whatever the queues hold, and keeps the queued live packets.
    worker->shutdown();
}

bool CaptureController::startLiveInput(const QString& path)
{
    if (capture_running || live_source != LiveSource::None)
        return false;
    if (!files.settleUnsaved(QStringLiteral("Start Trace")))
        return false;
    prepareCapture();
    if (!stream_source) {
        stream_source = new StreamCapture(worker->sharedQueue(), &worker->store(), this);
        connect(stream_source, &StreamCapture::ended, this, &CaptureController::liveSourceEnded);
    }
    live_source = LiveSource::Stream;
    live_name = path == QLatin1String("-") ? QStringLiteral("standard input")
                                           : processio::displayName(QFileInfo(path).fileName());
    worker->queue().openIntake();
    // A regular file is one still being written: it is followed as it grows, until Stop.
    stream_source->start(path, path != QLatin1String("-") && QFileInfo(path).isFile());
    liveSourceStarted();
    return true;
}

void CaptureController::startExtcapSource(const QString& program, const QStringList& arguments)
{
    if (!extcap_source) {
        extcap_source = new ExtcapCapture(worker->sharedQueue(), &worker->store(), this);
        connect(extcap_source, &ExtcapCapture::ended, this, &CaptureController::liveSourceEnded);
    }
    live_source = LiveSource::Extcap;
    live_name = processio::displayName(QFileInfo(program).fileName());
    worker->queue().openIntake();
    QString why;
    if (!extcap_source->start(program, arguments, &why)) {
        liveSourceOver();
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Start Trace"), why, QMessageBox::Ok, window);
        box.exec();
        return;
    }
    liveSourceStarted();
}

void CaptureController::liveSourceStarted()
{
    action_follow->setChecked(true);
    setActions(false, true);
    status->showMessage(QStringLiteral("Capturing from %1").arg(live_name));
    host.updateTitle();
}

void CaptureController::stopLiveSource()
{
    capture_running = false;
    if (limit_timer)
        limit_timer->stop();
    setActions(false, false);
    host.updateTitle();
    if (live_source == LiveSource::Stream)
        stream_source->stop();
    else if (live_source == LiveSource::Extcap)
        extcap_source->stop();
}

bool CaptureController::stopLiveSourceAndWait()
{
    if (live_source == LiveSource::None)
        return true;
    QEventLoop loop;
    if (live_source == LiveSource::Stream)
        connect(stream_source, &StreamCapture::ended, &loop, &QEventLoop::quit);
    else
        connect(extcap_source, &ExtcapCapture::ended, &loop, &QEventLoop::quit);
    stopLiveSource();
    // SIGTERM, SIGKILL after 2 s, then the rest of the stream: a few seconds at most.
    QTimer::singleShot(ExtcapCapture::kTerminateMs + 3000, &loop, &QEventLoop::quit);
    if (live_source != LiveSource::None)
        loop.exec();
    return live_source == LiveSource::None;
}

void CaptureController::liveSourceOver()
{
    live_source = LiveSource::None;
    capture_running = false;
    if (limit_timer)
        limit_timer->stop();
    setActions(true, false);
    host.updateTitle();
}

void CaptureController::liveSourceEnded()
{
    const LiveSource was = live_source;
    if (was == LiveSource::None)
        return;
    liveSourceOver();
    if (closing)
        return;
    const capturefile::Result r = was == LiveSource::Stream ? stream_source->result() : extcap_source->streamResult();
    const qulonglong packets = was == LiveSource::Stream ? stream_source->packets() : extcap_source->packets();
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
    QString line = QStringLiteral("Capture from %1 ended: %2 packets").arg(live_name).arg(packets);
    if (!r.damaged && !r.warning.isEmpty())
        line += QStringLiteral(" (%1)").arg(r.warning);
    else if (!problem.isEmpty())
        line += QStringLiteral(" (%1)").arg(problem);
    status->showMessage(line);
    if (message.isEmpty())
        return;
    showNews(QMessageBox::Warning, QStringLiteral("Start Trace"), message, QStringLiteral("liveEnded"));
}

QMessageBox* CaptureController::showNews(QMessageBox::Icon icon, const QString& title, const QString& text,
                                         const QString& name)
{
    auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, window);
    if (!name.isEmpty())
        box->setObjectName(name);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Not modal: the window stays in use while the message is shown.
    box->setModal(false);
    box->show();
    return box;
}

QString CaptureController::liveFifoPath() const
{
    return extcap_source ? extcap_source->fifoPath() : QString();
}

bool CaptureController::liveSourceRunning() const
{
    return live_source != LiveSource::None;
}
