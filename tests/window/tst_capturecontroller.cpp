// The capture controller over a stand-in window and a real capture session: a live capture from a pcap
// file followed until Stop, with the actions, Follow, the status line and the unsaved state
// along the way; a stream that cannot be read; one capture at a time.
#include "capturecontroller.h"

#include "capturesession.h"

#include "capturefile.h"
#include "filecontroller.h"
#include "interface.h"
#include "packetstore.h"

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QStatusBar>
#include <QtTest>

namespace {

const QString kCapture = QStringLiteral(BUSLENS_TEST_DATA "/captures/mouse.pcap");

// What the window would do, counted.
struct Host : FileHost, CaptureHost {
    // Filled in by init() once both objects exist: the controller takes the Host by reference, so
    // the Host comes first, and the overrides that use this pointer have no null check.
    CaptureController* capture = nullptr;
    int clears = 0;
    int titles = 0;

    // Passed on to the real controller rather than answered with a fixed value, so what the file
    // controller asks here gets the live state.
    bool settleRunningCapture(const QString& action) override { return capture->settleRunning(action); }
    bool captureRunning() const override { return capture->running(); }
    bool writingFile() const override { return false; }
    capturefile::Result writeStore(const QString&, const std::shared_ptr<PacketStore>&, capturefile::Format) override
    {
        return capturefile::Result();
    }
    void showCapture(std::shared_ptr<PacketStore>, uint64_t) override {}
    void showStatus(const QString&) override {}
    void fitProgressText() override {}
    void updateTitle() override { ++titles; }
    void clearForCapture() override { ++clears; }
    uint64_t captureBytesHeld() const override { return 0; }
};

}  // namespace

class TestCaptureController : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void liveCaptureFollowedUntilStop();
    void unreadableStreamEndsWithAMessage();

private:
    QString statusText() const { return window->statusBar()->currentMessage(); }

    QMainWindow* window = nullptr;
    QAction* start = nullptr;
    QAction* stop = nullptr;
    QAction* follow = nullptr;
    interface* worker = nullptr;
    Host* host = nullptr;
    FileController* files = nullptr;
    CaptureController* capture = nullptr;
    // Created once with the test object, not in init(): the test functions share it, and
    // showCapture() above never replaces it.
    std::shared_ptr<PacketStore> shown = std::make_shared<PacketStore>();
};

void TestCaptureController::init()
{
    window = new QMainWindow;
    start = new QAction(QStringLiteral("Start"), window);
    stop = new QAction(QStringLiteral("Stop"), window);
    // Disabled here so that finding it enabled after a start shows the controller did it.
    stop->setEnabled(false);
    follow = new QAction(QStringLiteral("Follow"), window);
    follow->setCheckable(true);
    auto* menu = new QMenu(window);
    auto* progress = new QProgressBar(window);
    // The store, the worker, the feed and the models, as the window makes them.
    worker = &(new CaptureSession(window))->worker();
    host = new Host;
    files = new FileController(*host, window, window->statusBar(), progress, menu, [this] { return shown; });
    capture = new CaptureController(*host, worker, *files, window, window->statusBar(), start, stop, follow);
    host->capture = capture;
    window->show();
}

void TestCaptureController::cleanup()
{
    // QtTest runs cleanup() after a failed test too, so a capture may still be going. stop() may
    // return before the source has ended, hence the wait, with events handled, before anything is
    // deleted.
    if (capture->liveSourceRunning()) {
        capture->stop();
        QTRY_VERIFY_WITH_TIMEOUT(!capture->liveSourceRunning(), 20000);
    }
    capture->endForClose();
    // The window takes its child objects with it; the host, which the controllers were given by
    // reference, goes only afterwards.
    delete window;
    delete host;
}

void TestCaptureController::liveCaptureFollowedUntilStop()
{
    QVERIFY(capture->settleRunning(QStringLiteral("Open")));  // nothing runs: no question
    QVERIFY(capture->startLiveInput(kCapture));
    QVERIFY(capture->running());
    QVERIFY(capture->liveSourceRunning());
    QCOMPARE(host->clears, 1);
    QVERIFY(!start->isEnabled());
    QVERIFY(stop->isEnabled());
    QVERIFY(follow->isChecked());
    QVERIFY(files->unsaved());
    QCOMPARE(statusText(), QStringLiteral("Capturing from mouse.pcap"));
    QVERIFY(host->titles > 0);
    // One capture at a time.
    QVERIFY(!capture->startLiveInput(kCapture));
    // Still one: the refused start did not clear the capture in progress.
    QCOMPARE(host->clears, 1);

    // The number of title updates is not fixed, so only growth past this point is checked.
    const int titles = host->titles;
    capture->stop();
    // running() is false as soon as stop() returns, while the source may take longer to end; Start
    // is checked only after that wait.
    QVERIFY(!capture->running());
    QVERIFY(!stop->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!capture->liveSourceRunning(), 20000);
    QVERIFY(start->isEnabled());
    QVERIFY(host->titles > titles);
    // How many packets arrive before Stop varies, so any count matches; the closing anchor rules
    // out a reason in parentheses, such as the unreadable stream gets.
    QVERIFY2(QRegularExpression(QStringLiteral("^Capture from mouse\\.pcap ended: \\d+ packets$"))
                 .match(statusText())
                 .hasMatch(),
             qPrintable(statusText()));
    // The packets taken are no file's.
    QVERIFY(files->unsaved());
    QVERIFY(files->currentFile().isEmpty());
}

void TestCaptureController::unreadableStreamEndsWithAMessage()
{
    const QString missing = QStringLiteral("/nonexistent/stream.pcap");
    // The start itself succeeds with a missing file; the failure comes later, as the source ending
    // without any call to stop().
    QVERIFY(capture->startLiveInput(missing));
    QTRY_VERIFY_WITH_TIMEOUT(!capture->liveSourceRunning(), 20000);
    QVERIFY(!capture->running());
    QVERIFY(start->isEnabled());
    QVERIFY(!stop->isEnabled());
    auto* box = window->findChild<QMessageBox*>(QStringLiteral("liveEnded"));
    QVERIFY(box);
    QCOMPARE(box->windowTitle(), QStringLiteral("Start Trace"));
    // The wording of the reason is left unchecked; only the zero count and the opening parenthesis
    // matter.
    QVERIFY2(statusText().startsWith(QStringLiteral("Capture from stream.pcap ended: 0 packets (")),
             qPrintable(statusText()));
    box->close();
}

QTEST_MAIN(TestCaptureController)
#include "tst_capturecontroller.moc"
