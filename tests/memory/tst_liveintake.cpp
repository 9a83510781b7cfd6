// The live intake at the capture memory limit, through the real window and the stand-in
// capture library sending a burst of packets at its highest rate and then ending the capture:
// a burst the limit holds is kept whole; one it does not hold stops at the limit, and the
// status line and a message say how many packets were kept and how many dropped. What the
// process gains in resident memory stays near the limit.
#include "capturelibrary.h"
#include "capturelimit.h"
#include "capturesession.h"
#include "capturestore.h"
#include "childrun.h"
#include "dataparse.h"
#include "interface.h"
#include "mainwindow.h"
#include "messages.h"
#include "packetqueue.h"

#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QtTest>

#include <functional>

namespace {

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

constexpr uint64_t kMegabyte = 1024 * 1024;

// While it lives, answers the question about unsaved packets with Discard.
struct DiscardUnsaved : QObject {
    DiscardUnsaved()
    {
        auto* poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box && box->objectName() == QLatin1String("unsavedQuestion"))
                box->button(QMessageBox::Discard)->click();
        });
        poll->start(5);
    }
};

}  // namespace

class TestLiveIntake : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void burstWithinTheLimitIsKeptWhole();
    void burstPastTheLimit_data();
    void burstPastTheLimit();

private:
    QAction* action(const char* name) { return window->findChild<QAction*>(name); }
    // Starts a burst of `packets` at high speed under a limit of `megabytes`, from the dialog.
    void startBurst(int packets, int megabytes);
    void settle();

    MainWindow* window = nullptr;
};

void TestLiveIntake::initTestCase()
{
    // The worker's debug lines come at moments no test waits for: dropped, warnings kept.
    testsupport::filterDebugLines(testsupport::DebugLines::Dropped);
    qputenv("VIDADEZOVA_SPEEDUP", "max");
    qputenv("VIDADEZOVA_PROFILE", "nak-storm");
    window = new MainWindow;
    window->show();
    QVERIFY(QFile::exists(captureLibraryPath()));
}

void TestLiveIntake::cleanupTestCase()
{
    capturelimit::setLimit(0);
    delete window;
}

void TestLiveIntake::startBurst(int packets, int megabytes)
{
    qputenv("VIDADEZOVA_PACKETS", QByteArray::number(packets));
    onNextModal([megabytes](QWidget* w) {
        w->findChild<QSpinBox*>("sb_limit")->setValue(megabytes);
        w->findChild<QComboBox*>("cb_speed")->setCurrentIndex(2);
        w->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
    });
    action("action_start")->trigger();
}

void TestLiveIntake::settle()
{
    QTRY_VERIFY_WITH_TIMEOUT(action("action_start")->isEnabled(), 120000);
    QTRY_VERIFY_WITH_TIMEOUT(window->captureWorker()->isIdle(), 60000);
    QCoreApplication::processEvents();
}

// 400 000 packets under a limit that holds them: every one is kept, and nothing is said. The
// intake used to close itself on an estimate of the cost per packet made early (when the
// store's first chunks weighed on few packets) and drop the rest of the burst without a word.
void TestLiveIntake::burstWithinTheLimitIsKeptWhole()
{
    constexpr int kPackets = 400000;
    startBurst(kPackets, int(512 * kSanitizerFactor));
    settle();
    QCOMPARE(int(window->captureSession().store().size()), kPackets);
    QVERIFY(!window->findChild<QMessageBox*>("limitMessage"));
    QCOMPARE(window->captureWorker()->queue().dropped(), uint64_t(0));
    DiscardUnsaved discard;
    window->on_action_clear_triggered();
    QTRY_COMPARE(int(window->captureSession().store().size()), 0);
}

void TestLiveIntake::burstPastTheLimit_data()
{
    QTest::addColumn<int>("megabytes");
    QTest::newRow("1 MB, the least the Trace Config takes") << 1;
    QTest::newRow("32 MB") << 32;
}

// 3 000 000 packets under a small limit: the capture stops there; the status line and a
// message say how many were kept (all of them in the store) and how many the library sent
// after the limit, which were dropped. The resident memory the process gained stays within a
// generous bound of the limit (the queue drained after the stop adds to it).
void TestLiveIntake::burstPastTheLimit()
{
    QFETCH(int, megabytes);
    constexpr int kPackets = 3000000;
    const uint64_t residentBefore = capturelimit::residentBytes();
    startBurst(kPackets, megabytes);
    QMessageBox* box = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((box = window->findChild<QMessageBox*>("limitMessage")), 120000);
    settle();
    // Read the resident size once: two reads may differ, and the difference must not wrap.
    const uint64_t residentAfter = capturelimit::residentBytes();
    const uint64_t grown = residentAfter - std::min(residentBefore, residentAfter);
    const QRegularExpression said(QStringLiteral("^The capture reached the memory limit of %1 MB and was stopped\\. "
                                                 "(\\d+) packets were kept\\.(?: (\\d+) packets that came "
                                                 "after it were dropped\\.)?$")
                                      .arg(megabytes));
    const QRegularExpressionMatch m = said.match(box->text());
    QVERIFY2(m.hasMatch(), qPrintable(box->text()));
    const qulonglong kept = m.captured(1).toULongLong();
    const qulonglong dropped = m.captured(2).toULongLong();
    QCOMPARE(qulonglong(window->captureSession().store().size()), kept);
    QCOMPARE(qulonglong(window->captureWorker()->queue().dropped()), dropped);
    QVERIFY(kept > 0);
    QVERIFY(kept + dropped <= qulonglong(kPackets));
    QString status =
        QStringLiteral("Capture stopped at the memory limit of %1 MB: %2 packets kept").arg(megabytes).arg(kept);
    if (dropped)
        status += QStringLiteral(", %1 dropped").arg(dropped);
    QCOMPARE(window->statusBar()->currentMessage(), status);
    qInfo("%llu kept, %llu dropped; resident memory grew by %llu MB at a %d MB limit", kept, dropped,
          qulonglong(grown / kMegabyte), megabytes);
    QVERIFY2(grown <= (2 * uint64_t(megabytes) + 128) * kMegabyte * uint64_t(kSanitizerFactor),
             qPrintable(QString::number(grown)));
    box->close();
    QTRY_VERIFY(!window->findChild<QMessageBox*>("limitMessage"));
    DiscardUnsaved discard;
    window->on_action_clear_triggered();
    QTRY_COMPARE(int(window->captureSession().store().size()), 0);
}

QTEST_MAIN(TestLiveIntake)
#include "tst_liveintake.moc"
