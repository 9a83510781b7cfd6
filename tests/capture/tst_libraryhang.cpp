// The window against a capture library that does not answer: its open or close waits until the
// test lets it return. The window keeps working while a call is out, says "the capture library
// does not answer" once the answer time has passed, and closes without waiting for the library.
#include "capturelibrary.h"
#include "capturesession.h"
#include "capturestore.h"
#include "dataparse.h"
#include "interface.h"
#include "mainwindow.h"
#include "messages.h"

#include <QtTest>
#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLibrary>
#include <QMessageBox>
#include <QPushButton>

#include <functional>

namespace {

const QString kNotAnswering = QStringLiteral("the capture library does not answer");

// Runs fn on the next modal widget as soon as it is shown.
void onNextModal(std::function<void(QWidget*)> fn)
{
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, fn] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            fn(modal);
        }
    });
    timer->start();
}

// The visible message box saying the library does not answer, if any.
QMessageBox* notAnsweringBox()
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box && box->isVisible() && box->text() == kNotAnswering)
            return box;
    }
    return nullptr;
}

}  // namespace

class LibraryHangTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void openThatDoesNotAnswer();
    void stopThatDoesNotAnswer();
    void stopClosesTheIntake();
    void closeWhileTheLibraryDoesNotAnswer();
    void closeAfterTheLibraryStoppedAnswering();

private:
    QAction* action(const char* name) { return window->findChild<QAction*>(name); }
    void start();
    // True when a timer queued now fires soon, that is while the window's thread is free.
    bool windowResponds();
    void release() { releaseFn(); }
    QString report() { return QString::fromUtf8(reportFn()); }

    MainWindow* window = nullptr;
    QLibrary fixture;
    void (*releaseFn)() = nullptr;
    const char* (*reportFn)() = nullptr;
    uint64_t (*streamedFn)() = nullptr;
};

void LibraryHangTest::initTestCase()
{
    // The library's calls log from their own threads, at moments no test waits for.
    testsupport::filterDebugLines(testsupport::DebugLines::Dropped);
    qunsetenv("FIXTURE_HANG");
    window = new MainWindow;
    window->show();
    fixture.setFileName(captureLibraryPath());
    QVERIFY2(fixture.load(), qPrintable(fixture.errorString()));
    releaseFn = reinterpret_cast<void (*)()>(fixture.resolve("fixture_release"));
    reportFn = reinterpret_cast<const char* (*)()>(fixture.resolve("fixture_report"));
    streamedFn = reinterpret_cast<uint64_t (*)()>(fixture.resolve("fixture_streamed"));
    QVERIFY(releaseFn && reportFn && streamedFn);
}

void LibraryHangTest::cleanupTestCase()
{
    // A call left waiting returns now and finds its window gone or closed.
    qunsetenv("FIXTURE_HANG");
    release();
    delete window;
}

void LibraryHangTest::start()
{
    onNextModal([](QWidget* w) {
        QCOMPARE(w->windowTitle(), QStringLiteral("Trace Config"));
        w->findChild<QComboBox*>("cb_speed")->setCurrentIndex(2);
        w->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
    });
    action("action_start")->trigger();
}

bool LibraryHangTest::windowResponds()
{
    // A window blocked in the library call would not run the timer before the call's answer
    // time is up; a loaded machine may take a while even when it is free.
    bool fired = false;
    QTimer::singleShot(10, this, [&fired] { fired = true; });
    return QTest::qWaitFor([&fired] { return fired; }, 2000);
}

void LibraryHangTest::openThatDoesNotAnswer()
{
    qputenv("FIXTURE_HANG", "open");
    start();
    QVERIFY(windowResponds());
    QVERIFY(!action("action_start")->isEnabled());
    QVERIFY(!notAnsweringBox());

    QTRY_VERIFY_WITH_TIMEOUT(notAnsweringBox(), LibraryCalls::kAnswerTimeoutMs + 5000);
    QCOMPARE(notAnsweringBox()->windowTitle(), QStringLiteral("Start Trace"));
    QVERIFY(!notAnsweringBox()->isModal());
    QVERIFY(!action("action_start")->isEnabled());
    QVERIFY(!action("action_stop")->isEnabled());

    // An answer after all: the window had given that capture up, so it closes it at once.
    qunsetenv("FIXTURE_HANG");
    release();
    QTRY_VERIFY(action("action_start")->isEnabled());
    QVERIFY(!action("action_stop")->isEnabled());
    QVERIFY(!notAnsweringBox());
    QCOMPARE(report(), QStringLiteral("opens=<speed,HS closes=1"));
}

void LibraryHangTest::stopThatDoesNotAnswer()
{
    qputenv("FIXTURE_HANG", "close");
    start();
    QTRY_VERIFY(action("action_stop")->isEnabled());
    action("action_stop")->trigger();
    QVERIFY(windowResponds());
    QVERIFY(!action("action_start")->isEnabled());

    QTRY_VERIFY_WITH_TIMEOUT(notAnsweringBox(), LibraryCalls::kAnswerTimeoutMs + 5000);
    QCOMPARE(notAnsweringBox()->windowTitle(), QStringLiteral("Stop Trace"));
    QVERIFY(!action("action_start")->isEnabled());
    QVERIFY(!action("action_stop")->isEnabled());

    release();
    QTRY_VERIFY(action("action_start")->isEnabled());
    QVERIFY(!notAnsweringBox());
    QCOMPARE(report(), QStringLiteral("opens=<speed,HS,<speed,HS closes=2"));
}

// A library that goes on delivering while its close does not return: from the Stop on, none
// of its packets is stored (they were, until the window gave the close up 5 s later).
void LibraryHangTest::stopClosesTheIntake()
{
    qputenv("FIXTURE_HANG", "close");
    qputenv("FIXTURE_STREAM", "1");
    start();
    QTRY_VERIFY(action("action_stop")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(int(window->captureSession().store().size()) > 100, 20000);
    action("action_stop")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(window->captureWorker()->isIdle(), 20000);
    const int stored = int(window->captureSession().store().size());
    const uint64_t streamedAtStop = streamedFn();
    // The library delivers on, the close still out; nothing more reaches the store.
    QTRY_VERIFY_WITH_TIMEOUT(streamedFn() > streamedAtStop + 1000, 20000);
    QVERIFY(!action("action_start")->isEnabled());
    QCOMPARE(int(window->captureSession().store().size()), stored);

    qunsetenv("FIXTURE_STREAM");
    release();
    QTRY_VERIFY_WITH_TIMEOUT(action("action_start")->isEnabled(), LibraryCalls::kAnswerTimeoutMs + 5000);
    QTRY_VERIFY(!notAnsweringBox());
    QCOMPARE(int(window->captureSession().store().size()), stored);

    // The next test starts from an empty window.
    onNextModal([](QWidget* w) {
        if (auto* box = qobject_cast<QMessageBox*>(w))
            box->button(QMessageBox::Discard)->click();
    });
    window->on_action_clear_triggered();
    QCOMPARE(int(window->captureSession().store().size()), 0);
}

// The close of the window closes the library, waits for it as long as its answer time, then
// says so once and closes without it.
void LibraryHangTest::closeWhileTheLibraryDoesNotAnswer()
{
    qputenv("FIXTURE_HANG", "close");
    start();
    QTRY_VERIFY(action("action_stop")->isEnabled());

    int boxes = 0;
    onNextModal([&boxes](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        QVERIFY(box);
        QCOMPARE(box->text(), kNotAnswering);
        ++boxes;
        box->button(QMessageBox::Ok)->click();
    });
    QElapsedTimer closing;
    closing.start();
    QVERIFY(window->close());
    qInfo("closed in %lld ms", closing.elapsed());
    QCOMPARE(boxes, 1);
    QVERIFY(!window->isVisible());
    QVERIFY(window->captureWorker()->isFinished());
}

// Once the window has said the library does not answer, closing it waits for nothing and says
// nothing more. Its own run: the window closes once per run.
void LibraryHangTest::closeAfterTheLibraryStoppedAnswering()
{
    if (!window->isVisible())
        QSKIP("the window is closed already: this case runs on its own");
    qputenv("FIXTURE_HANG", "open");
    start();
    QTRY_VERIFY_WITH_TIMEOUT(notAnsweringBox(), LibraryCalls::kAnswerTimeoutMs + 5000);

    QElapsedTimer closing;
    closing.start();
    QVERIFY(window->close());
    qInfo("closed in %lld ms", closing.elapsed());
    QVERIFY(!notAnsweringBox());
    QVERIFY(!QApplication::activeModalWidget());
    QVERIFY(window->captureWorker()->isFinished());
    QCOMPARE(report(), QStringLiteral("opens=<speed,HS closes=0"));
}

QTEST_MAIN(LibraryHangTest)
#include "tst_libraryhang.moc"
