// Live captures through the real main window and the stand-in capture library: Start with the
// Trace Config dialog, the library's end-of-capture report, Stop, a failed start, closing.
#include <atomic>
#include "capturelibrary.h"
#include "capturesession.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "interface.h"
#include "mainwindow.h"
#include "packetqueue.h"
#include "settle.h"
#include "tapux.h"

#include <QtTest>
#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLibrary>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include "capturefile.h"
#include "capturelimit.h"
#include <QSpinBox>

#include <functional>

namespace {

// The window under test, once made.
MainWindow* testWindow = nullptr;

// Runs fn on the next modal widget (the dialog Start opens) as soon as it is shown; with a
// title, on the next one of that title.
void onNextModal(std::function<void(QWidget*)> fn, const QString& title = QString())
{
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, fn, title] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && (title.isEmpty() || modal->windowTitle() == title)) {
            timer->stop();
            timer->deleteLater();
            fn(modal);
        }
    });
    timer->start();
}

void answerTraceConfig(int speedIndex, QDialogButtonBox::StandardButton button)
{
    onNextModal(
        [speedIndex, button](QWidget* w) {
            QCOMPARE(w->windowTitle(), QStringLiteral("Trace Config"));
            w->findChild<QComboBox*>("cb_speed")->setCurrentIndex(speedIndex);
            w->findChild<QDialogButtonBox*>("buttonBox")->button(button)->click();
        },
        QStringLiteral("Trace Config"));
}

// While it lives, answers the window's questions (found by object name) with the given
// button, the file dialog with path, and counts the questions asked.
struct Answers : QObject {
    QMessageBox::StandardButton unsaved;
    QMessageBox::StandardButton running;
    QString path;
    int unsavedAsked = 0, runningAsked = 0;

    explicit Answers(QMessageBox::StandardButton unsavedAnswer,
                     QMessageBox::StandardButton runningAnswer = QMessageBox::Cancel, const QString& savePath = {})
        : unsaved(unsavedAnswer), running(runningAnswer), path(savePath)
    {
        auto* poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                const bool isUnsaved = box->objectName() == QLatin1String("unsavedQuestion");
                if (!isUnsaved && box->objectName() != QLatin1String("runningQuestion"))
                    return;
                QCOMPARE(box->buttons().size(), isUnsaved ? 3 : 2);
                ++(isUnsaved ? unsavedAsked : runningAsked);
                box->button(isUnsaved ? this->unsaved : this->running)->click();
            } else if (auto* d = qobject_cast<QFileDialog*>(modal)) {
                if (d->property("answered").toBool())
                    return;
                d->setProperty("answered", true);
                if (this->path.isEmpty()) {
                    QMetaObject::invokeMethod(d, "reject", Qt::QueuedConnection);
                    return;
                }
                d->selectFile(this->path);
                QMetaObject::invokeMethod(d, "accept", Qt::QueuedConnection);
            }
        });
        poll->start(5);
    }
};

// Every text of the parse view's blocks, one entry per block.
QStringList parseBlocks()
{
    QStringList blocks;
    for (int i = 0; i < testWindow->captureSession().parse().rowCount(); ++i) {
        const CellTable t = testWindow->captureSession().parse().index(i, 0).data(Qt::UserRole).value<CellTable>();
        QStringList texts;
        for (const CellRow& line : t)
            for (const CellMap& c : line)
                texts += c.values();
        blocks << texts.join(' ');
    }
    return blocks;
}

}  // namespace

class LiveTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cancelledDialogStartsNothing();
    void endOfCaptureReturnsToIdle();
    void stopEndsTheCapture();
    void failedOpenShowsOneMessageBox();
    void startWithPacketsHeld_data();
    void startWithPacketsHeld();
    void openWhileCapturing_data();
    void openWhileCapturing();
    // Last: it closes the window.
    void floodStopsAtTheMemoryLimit();
    void closeWhileCapturing();

private:
    QAction* action(const char* name) { return window->findChild<QAction*>(name); }
    void startFromDialog(int speedIndex);
    void settle();

    MainWindow* window = nullptr;
};

void LiveTest::initTestCase()
{
    // QtTest's logger reads the current test's name unguarded, so a line from another thread
    // must not meet a change of test. The worker logs when it starts and while it decodes, at
    // moments no test waits for: its debug lines are dropped, its warnings kept.
    // The worker's thread is kept once the window is made: the window's fields are not read from
    // here, since the worker logs while the window is still being made.
    static QtMessageHandler testLogger;
    static std::atomic<QThread*> workerThread{nullptr};
    testLogger = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
        if (type != QtDebugMsg || QThread::currentThread() != workerThread.load())
            testLogger(type, ctx, msg);
    });
    window = new MainWindow;
    testWindow = window;
    workerThread.store(window->captureWorker()->thread());
    window->show();
    QVERIFY(QFile::exists(captureLibraryPath()));
}

void LiveTest::init()
{
    qunsetenv("VIDADEZOVA_PACKETS");
    qunsetenv("VIDADEZOVA_SPEEDUP");
    qunsetenv("VIDADEZOVA_REPLAY");
    Answers discard(QMessageBox::Discard);
    window->on_action_clear_triggered();
}

void LiveTest::startFromDialog(int speedIndex)
{
    answerTraceConfig(speedIndex, QDialogButtonBox::Ok);
    action("action_start")->trigger();
}

void LiveTest::settle()
{
    testsupport::settle(window);
}

void LiveTest::cancelledDialogStartsNothing()
{
    window->captureSession().store().setTraceSpeed(2);
    answerTraceConfig(0, QDialogButtonBox::Cancel);
    action("action_start")->trigger();
    QVERIFY(action("action_start")->isEnabled());
    QVERIFY(!action("action_stop")->isEnabled());
    QCOMPARE(window->captureSession().store().traceSpeed(), 2);
    QTest::qWait(100);
    QCOMPARE(int(window->captureSession().store().size()), 0);
}

// The library ends the capture after a set number of packets; the report brings the actions
// back to Idle, and every packet delivered is stored and decoded.
void LiveTest::endOfCaptureReturnsToIdle()
{
    qputenv("VIDADEZOVA_PACKETS", "3000");
    qputenv("VIDADEZOVA_SPEEDUP", "max");
    QTest::ignoreMessage(QtDebugMsg, ">>>quit capture");
    QTest::ignoreMessage(QtDebugMsg, "speed: 2");
    window->captureSession().store().setTraceSpeed(3);  // Full speed chosen replaces it
    startFromDialog(1);
    QCOMPARE(window->captureSession().store().traceSpeed(), 2);
    QVERIFY(!action("action_start")->isEnabled());
    QVERIFY(action("action_stop")->isEnabled());

    QTRY_VERIFY_WITH_TIMEOUT(action("action_start")->isEnabled(), 30000);
    QVERIFY(!action("action_stop")->isEnabled());
    settle();
    QCOMPARE(int(window->captureSession().store().size()), 3000);
    QVERIFY(window->captureSession().packets().rowCount() > 1000);
    QVERIFY(window->captureSession().transfers().rowCount() > 0);
    const QString blocks = parseBlocks().join('\n');
    QVERIFY(blocks.contains("Device Descriptor"));
    QVERIFY(blocks.contains("String Descriptor"));
    QVERIFY(window->statusBar()->findChild<QLabel*>()->text().startsWith("parsePackage: "));
}

void LiveTest::stopEndsTheCapture()
{
    startFromDialog(2);
    QTRY_VERIFY_WITH_TIMEOUT(int(window->captureSession().store().size()) > 100, 30000);
    action("action_stop")->trigger();
    QVERIFY(!action("action_stop")->isEnabled());
    // Start comes back once the library has answered the close, off the window's thread.
    QTRY_VERIFY(action("action_start")->isEnabled());
    // The library has joined its thread: nothing more is delivered.
    settle();
    const int held = int(window->captureSession().store().size());
    QTest::qWait(200);
    settle();
    QCOMPARE(int(window->captureSession().store().size()), held);
    // A second Stop changes nothing.
    action("action_stop")->trigger();
    QVERIFY(action("action_start")->isEnabled());
}

// The stand-in runs one capture at a time: with one already open, Start's open fails.
void LiveTest::failedOpenShowsOneMessageBox()
{
    QLibrary lib(captureLibraryPath());
    QVERIFY(lib.load());
    const auto open = reinterpret_cast<decltype(&tapux_open)>(lib.resolve("tapux_open"));
    const auto close = reinterpret_cast<decltype(&tapux_close)>(lib.resolve("tapux_close"));
    QVERIFY(open && close);
    const tapux_packet_cb drop = [](void*, uint64_t, uint64_t, const uint8_t*, uint64_t, int64_t) -> int64_t {
        return 0;
    };
    QVERIFY(open("<speed,LS", nullptr, drop));

    int boxes = 0;
    answerTraceConfig(2, QDialogButtonBox::Ok);
    QTimer::singleShot(0, this, [this, &boxes] {
        onNextModal([&boxes](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            QVERIFY(box);
            ++boxes;
            QCOMPARE(box->windowTitle(), QStringLiteral("Start Trace"));
            QCOMPARE(box->text(), QStringLiteral("tapux_open failed"));
            QCOMPARE(box->buttons().size(), 1);
            box->button(QMessageBox::Cancel)->click();
        });
    });
    QTest::ignoreMessage(QtDebugMsg, "tapux_open failed");
    action("action_start")->trigger();
    // The open runs off the window's thread; its answer brings the box.
    QTRY_COMPARE(boxes, 1);
    close();
    QTest::qWait(50);
    QCOMPARE(boxes, 1);
    QVERIFY(action("action_start")->isEnabled());
    QVERIFY(!action("action_stop")->isEnabled());
}

// Closing the window while the library delivers at its highest rate, with the live queue
// fuller than the worker can drain in a long while (or, when the worker keeps up, after a
// few million packets): the library is closed and the worker ends
// without being terminated, and every packet taken before the close is kept in the store.
void LiveTest::closeWhileCapturing()
{
    qputenv("VIDADEZOVA_SPEEDUP", "max");
    startFromDialog(2);
    QTRY_VERIFY(action("action_stop")->isEnabled());
    const auto taken = [this] {
        return std::make_pair(window->captureWorker()->queue().liveCount(),
                              size_t(window->captureSession().store().size()));
    };
    // A worker that keeps up with the library never lets the queue fill: a few million
    // packets taken are then as good a moment to close.
    QTRY_VERIFY_WITH_TIMEOUT(taken().first > kQueueCapacity / 2 || taken().second > 2000000, 60000);

    QTest::ignoreMessage(QtDebugMsg, "Thread stopped, accepting close event");
    // The first close is cancelled at the question and changes nothing.
    {
        Answers cancel(QMessageBox::Cancel);
        QVERIFY(!window->close());
        QCOMPARE(cancel.unsavedAsked, 1);
        QVERIFY(window->isVisible());
        QVERIFY(action("action_stop")->isEnabled());
    }
    Answers discard(QMessageBox::Discard);
    // Packets go from the queue to the store, never away: the sum only grows.
    const auto before = taken();
    QElapsedTimer closing;
    closing.start();
    QVERIFY(window->close());
    qInfo("closed with %zu packets queued in %lld ms", before.first, closing.elapsed());
    QVERIFY(window->captureWorker()->isFinished());
    QCOMPARE(taken().first, size_t(0));
    const size_t held = taken().second;
    QVERIFY2(held >= before.first + before.second,
             qPrintable(QString("%1 stored, %2 + %3 taken").arg(held).arg(before.first).arg(before.second)));
    QTest::qWait(100);
    QCOMPARE(size_t(window->captureSession().store().size()), held);
}

void LiveTest::startWithPacketsHeld_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("started");
    QTest::addColumn<bool>("saved");
    QTest::newRow("Save: saved, cleared, started") << int(QMessageBox::Save) << true << true;
    QTest::newRow("Discard: cleared, started") << int(QMessageBox::Discard) << true << false;
    QTest::newRow("Cancel: nothing changes") << int(QMessageBox::Cancel) << false << false;
}

// One capture at a time: the second Start asks about the first one's packets, then clears them.
void LiveTest::startWithPacketsHeld()
{
    QFETCH(int, answer);
    QFETCH(bool, started);
    QFETCH(bool, saved);

    qputenv("VIDADEZOVA_PACKETS", "500");
    qputenv("VIDADEZOVA_SPEEDUP", "max");
    startFromDialog(2);
    QTRY_VERIFY_WITH_TIMEOUT(action("action_start")->isEnabled(), 30000);
    settle();
    QCOMPARE(int(window->captureSession().store().size()), 500);
    QVERIFY(window->hasUnsavedPackets());
    QTRY_VERIFY(window->windowTitle().startsWith("*"));
    const std::vector<UsbPacket> first = window->captureSession().store().snapshot();

    QTemporaryDir dir;
    const QString file = dir.filePath("first.zemta");
    {
        Answers answers(QMessageBox::StandardButton(answer), QMessageBox::Cancel, file);
        if (started)
            answerTraceConfig(2, QDialogButtonBox::Ok);
        action("action_start")->trigger();
        QCOMPARE(answers.unsavedAsked, 1);
    }
    QCOMPARE(QFile::exists(file), saved);
    if (saved) {
        std::vector<UsbPacket> back;
        QVERIFY(capturefile::readCapture(file, back).ok());
        QCOMPARE(back.size(), first.size());
    }
    if (!started) {
        QVERIFY(action("action_start")->isEnabled());
        QCOMPARE(int(window->captureSession().store().size()), 500);
        QVERIFY(window->hasUnsavedPackets());
        return;
    }
    // The new capture alone fills the store: 500 packets, not 1000, its first the library's first.
    QTRY_VERIFY_WITH_TIMEOUT(action("action_start")->isEnabled(), 30000);
    settle();
    QCOMPARE(int(window->captureSession().store().size()), 500);
    QVERIFY(window->hasUnsavedPackets());
}

void LiveTest::openWhileCapturing_data()
{
    QTest::addColumn<int>("stop");
    QTest::addColumn<int>("unsaved");
    QTest::addColumn<bool>("opened");
    QTest::newRow("Cancel keeps the capture running") << int(QMessageBox::Cancel) << int(QMessageBox::Discard) << false;
    QTest::newRow("stopped, then Cancel keeps the packets")
        << int(QMessageBox::Ok) << int(QMessageBox::Cancel) << false;
    QTest::newRow("stopped and discarded: the file opens") << int(QMessageBox::Ok) << int(QMessageBox::Discard) << true;
}

void LiveTest::openWhileCapturing()
{
    QFETCH(int, stop);
    QFETCH(int, unsaved);
    QFETCH(bool, opened);

    startFromDialog(2);
    QTRY_VERIFY_WITH_TIMEOUT(int(window->captureSession().store().size()) > 100, 30000);
    const QString file = QStringLiteral(BUSLENS_TEST_DATA "/captures/mouse.zemta");
    {
        Answers answers(QMessageBox::StandardButton(unsaved), QMessageBox::StandardButton(stop), file);
        window->on_action_open_triggered();
        QTRY_VERIFY_WITH_TIMEOUT(!window->isOpening(), 30000);
        QCOMPARE(answers.runningAsked, 1);
        QCOMPARE(answers.unsavedAsked, stop == QMessageBox::Ok ? 1 : 0);
    }
    const bool running = stop != QMessageBox::Ok;
    QCOMPARE(action("action_stop")->isEnabled(), running);
    if (running) {
        const int held = int(window->captureSession().store().size());
        QTRY_VERIFY_WITH_TIMEOUT(int(window->captureSession().store().size()) > held, 30000);
        action("action_stop")->trigger();
    }
    settle();
    std::vector<UsbPacket> packets;
    QVERIFY(capturefile::readCapture(file, packets).ok());
    QCOMPARE(int(window->captureSession().store().size()) == int(packets.size()), opened);
    QCOMPARE(window->hasUnsavedPackets(), !opened);
    if (opened)
        QTRY_VERIFY2(window->windowTitle().startsWith("mouse.zemta - "), qPrintable(window->windowTitle()));
}

QTEST_MAIN(LiveTest)
#include "tst_live.moc"

// A NAK storm at the stand-in's highest rate with a small memory limit set in the Trace Config
// dialog: the capture stops by itself at the limit, says so in the status line and in a
// message that does not block the window, and every packet it names is kept.
void LiveTest::floodStopsAtTheMemoryLimit()
{
    qputenv("VIDADEZOVA_SPEEDUP", "max");
    qputenv("VIDADEZOVA_PROFILE", "nak-storm");
    const uint64_t before = capturelimit::limit();
    onNextModal(
        [](QWidget* w) {
            auto* limit = w->findChild<QSpinBox*>("sb_limit");
            QVERIFY(limit);
            // The setting starts from the limit in force (the environment's or half the memory).
            QCOMPARE(uint64_t(limit->value()), capturelimit::limitMegabytes());
            limit->setValue(48);
            w->findChild<QComboBox*>("cb_speed")->setCurrentIndex(2);
            w->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
        },
        QStringLiteral("Trace Config"));
    action("action_start")->trigger();

    QMessageBox* box = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((box = window->findChild<QMessageBox*>("limitMessage")), 60000);
    QVERIFY(!box->isModal());
    QVERIFY(action("action_start")->isEnabled());
    // Packets the library sent after the limit, until its close returned, are dropped: the
    // message says how many.
    const QRegularExpression said("^The capture reached the memory limit of 48 MB and was stopped\\. "
                                  "(\\d+) packets were kept\\.(?: (\\d+) packets that came after it were "
                                  "dropped\\.)?$");
    const QRegularExpressionMatch m = said.match(box->text());
    QVERIFY2(m.hasMatch(), qPrintable(box->text()));
    const int kept = m.captured(1).toInt();
    const QString dropped = m.captured(2);
    QCOMPARE(window->statusBar()->currentMessage(),
             QStringLiteral("Capture stopped at the memory limit of 48 MB: %1 packets kept").arg(kept) +
                 (dropped.isEmpty() ? QString() : QStringLiteral(", %1 dropped").arg(dropped)));
    // The window is in use meanwhile: the message goes away, and so does the capture's
    // status text once the next capture starts.
    box->close();
    settle();
    QVERIFY(kept > 10000);
    QCOMPARE(int(window->captureSession().store().size()), kept);
    // The stop comes near the limit. The views' vectors grow by doubling, so what they hold
    // can jump past it by as much as they held, but not grow on without bound.
    const uint64_t held =
        window->captureSession().store().bytesHeld() + window->captureSession().packets().bytesHeld() +
        window->captureSession().transfers().bytesHeld() + window->captureSession().parse().bytesHeld();
    QVERIFY2(held <= 48ull * 1024 * 1024 * 3, qPrintable(QString::number(held)));
    QTest::qWait(300);
    QCOMPARE(int(window->captureSession().store().size()), kept);
    capturelimit::setLimit(before);
    qunsetenv("VIDADEZOVA_PROFILE");
}
