// The window with extcap sources, through its widgets: the Trace Config dialog's "Source"
// list and options form, a capture from the test analyzer (rows while it runs, Follow, Stop,
// the FIFO removed, Save), each failure of the analyzer, and buslens -i's live stream.
#include "capturefile.h"
#include "capturesession.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "dialog.h"
#include "interface.h"
#include "mainwindow.h"
#include "messages.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QString kAnalyzer = QStringLiteral(BUSLENS_SOURCE_DIR "/tests/extcap/buslens-test-analyzer");
const QString kShared = QStringLiteral(BUSLENS_SOURCE_DIR "/tests/data/captures/mouse.pcap");
const QString kUsbItem = QStringLiteral("Test analyzer USB 2.0 port (buslens-test-analyzer)");

// Answers what the window shows modally: the Trace Config dialog (through fill, once its
// programs are listed), the unsaved-capture question (Discard), the file dialog (savePath),
// message boxes (their texts kept, then OK).
struct Answers : QObject {
    std::function<void(Dialog*)> fill;
    QString savePath;
    QStringList messages;
    QStringList sourceItems;
    QStringList greyed;
    bool filled = false;

    Answers()
    {
        // Two timers: a timer's slot is not entered again while it runs, and the dialog's OK
        // may open a message box from inside the first.
        auto* poll = new QTimer(this);
        auto* boxes = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* d = qobject_cast<Dialog*>(modal)) {
                if (!d->listingDone() || filled)
                    return;
                filled = true;
                auto* combo = d->findChild<QComboBox*>(QStringLiteral("cb_source"));
                auto* model = qobject_cast<QStandardItemModel*>(combo->model());
                for (int i = 0; i < combo->count(); ++i) {
                    sourceItems << combo->itemText(i);
                    if (!model->item(i)->isEnabled())
                        greyed << combo->itemText(i);
                }
                if (fill)
                    fill(d);
                // A check that failed in fill leaves the dialog open: closed here.
                if (!fill || QTest::currentTestFailed())
                    d->reject();
            }
        });
        connect(boxes, &QTimer::timeout, this, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* f = qobject_cast<QFileDialog*>(modal)) {
                if (savePath.isEmpty()) {
                    QMetaObject::invokeMethod(f, "reject", Qt::QueuedConnection);
                    return;
                }
                f->selectFile(savePath);
                QMetaObject::invokeMethod(f, "accept", Qt::QueuedConnection);
            } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                if (QAbstractButton* discard = box->button(QMessageBox::Discard)) {
                    discard->click();
                    return;
                }
                messages << box->text();
                box->accept();
            }
        });
        poll->start(10);
        boxes->start(10);
    }
};

// Chooses an item of the source list by keys, as a user does; false when it cannot be reached.
bool chooseSource(Dialog* d, const QString& text)
{
    auto* combo = d->findChild<QComboBox*>(QStringLiteral("cb_source"));
    combo->setFocus();
    QTest::keyClick(combo, Qt::Key_Home);
    for (int i = 0; i < combo->count() && combo->currentText() != text; ++i)
        QTest::keyClick(combo, Qt::Key_Down);
    return combo->currentText() == text;
}

void typeInto(Dialog* d, const QString& name, const QString& text)
{
    auto* edit = d->findChild<QLineEdit*>(name);
    QVERIFY2(edit, qPrintable(name));
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

void chooseInCombo(Dialog* d, const QString& name, const QString& text)
{
    auto* combo = d->findChild<QComboBox*>(name);
    QVERIFY2(combo, qPrintable(name));
    combo->setFocus();
    QTest::keyClick(combo, Qt::Key_Home);
    for (int i = 0; i < combo->count() && combo->currentText() != text; ++i)
        QTest::keyClick(combo, Qt::Key_Down);
    QCOMPARE(combo->currentText(), text);
}

void clickOk(Dialog* d)
{
    auto* buttons = d->findChild<QDialogButtonBox*>();
    QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
}

// A capture from the analyzer's USB port with these choices.
std::function<void(Dialog*)> analyzerCapture(const QString& fail, const QString& rate, bool loop)
{
    return [=](Dialog* d) {
        QVERIFY(chooseSource(d, kUsbItem));
        typeInto(d, QStringLiteral("extcap_rate"), rate);
        typeInto(d, QStringLiteral("extcap_secret"), QStringLiteral("s3cret"));
        chooseInCombo(d, QStringLiteral("extcap_fail"),
                      fail == "exit"     ? "Exit early with an error"
                      : fail == "hang"   ? "Hang, ignoring SIGTERM"
                      : fail == "damage" ? "Write a damaged stream"
                                         : "Do not fail");
        auto* box = d->findChild<QCheckBox*>(QStringLiteral("extcap_loop"));
        if (box->isChecked() != loop)
            QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, box->height() / 2));
        clickOk(d);
    };
}

QStringList describe(const std::vector<UsbPacket>& packets, uint64_t start)
{
    QStringList lines;
    for (const UsbPacket& p : packets)
        lines << QStringLiteral("%1 %2")
                     .arg(p.timestamp + start)
                     .arg(QString::fromLatin1(
                         QByteArray(reinterpret_cast<const char*>(p.bytes.data()), int(p.bytes.size())).toHex()));
    return lines;
}

}  // namespace

class TestExtcapWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        testsupport::filterDebugLines(testsupport::DebugLines::GuiThreadOnly);
        QVERIFY(dir.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.filePath("settings"));
        // The analyzer, and two copies that fail their listing: left out, one console line each.
        folder = dir.filePath("extcap");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::link(kAnalyzer, folder + "/buslens-test-analyzer"));
        QVERIFY(QFile::link(kAnalyzer, folder + "/buslens-test-analyzer-bad-protocol"));
        QVERIFY(QFile::link(kAnalyzer, folder + "/buslens-test-analyzer-crash"));
        qputenv("BUSLENS_EXTCAP_PATH", QFile::encodeName(folder));
        window = new MainWindow;
        window->show();
        start = window->findChild<QAction*>(QStringLiteral("action_start"));
        stop = window->findChild<QAction*>(QStringLiteral("action_stop"));
        follow = window->findChild<QAction*>(QStringLiteral("action_follow"));
        QVERIFY(start && stop && follow);
    }
    void cleanupTestCase()
    {
        Answers answers;  // the unsaved question: Discard
        window->close();
        delete window;
    }

    // The list: the analyzer's two interfaces, the one of link type 1 greyed out with the
    // reason; the failing copies left out; Debian's programs greyed; the options form holds a
    // field of each type, the last values (never the password) filled in.
    void sourceListAndOptions()
    {
        Answers answers;
        QStringList fields;
        answers.fill = [&](Dialog* d) {
            QVERIFY(chooseSource(d, kUsbItem));
            for (const char* name : {"serial", "secret", "count", "rate", "limit", "scale"})
                QVERIFY2(d->findChild<QLineEdit*>(QStringLiteral("extcap_") + name), name);
            QCOMPARE(d->findChild<QLineEdit*>("extcap_secret")->echoMode(), QLineEdit::Password);
            QVERIFY(d->findChild<QCheckBox*>("extcap_loop"));
            QVERIFY(d->findChild<QCheckBox*>("extcap_verbose"));
            QVERIFY(d->findChild<QComboBox*>("extcap_fail"));
            QCOMPARE(d->findChild<QWidget*>("extcap_speed")->findChildren<QRadioButton*>().size(), 2);
            QCOMPARE(d->findChild<QListWidget*>("extcap_kinds")->count(), 2);
            QCOMPARE(d->findChild<QWidget*>("extcap_capture-file")->findChild<QLineEdit*>()->text(), kShared);
            QVERIFY(d->findChild<QDateTimeEdit*>("extcap_start"));
            QCOMPARE(d->findChild<QLineEdit*>("extcap_serial")->text(), QStringLiteral("TA-0001"));
            // A required option left empty is refused before the capture starts.
            typeInto(d, "extcap_serial", "");
            clickOk(d);
            QVERIFY(d->isVisible());
            typeInto(d, "extcap_serial", "TB-0042");
            d->reject();
        };
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("extcap program left out: .*bad-protocol: \"Hello"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("extcap program left out: .*-crash: it crashed"));
        start->trigger();
        QVERIFY(answers.filled);
        QCOMPARE(answers.messages, QStringList{"\"Serial number\" is required."});
        QVERIFY(answers.sourceItems.contains(kUsbItem));
        const QString greyedEthernet =
            "Test analyzer Ethernet port (buslens-test-analyzer): not raw USB 2.0 packets (link type 1)";
        QVERIFY(answers.greyed.contains(greyedEthernet));
        QVERIFY(!answers.greyed.contains(kUsbItem));
        QCOMPARE(answers.sourceItems.filter("buslens-test-analyzer").size(), 2);
        QCOMPARE(answers.sourceItems.value(0), QStringLiteral("Capture library"));
        if (QFileInfo::exists("/usr/lib/x86_64-linux-gnu/wireshark/extcap/randpktdump"))
            QVERIFY(answers.greyed.contains(
                "Random packet generator (randpktdump): not raw USB 2.0 packets (link type 147)"));
        QVERIFY(start->isEnabled());
        QVERIFY(!window->liveSourceRunning());
    }

    // A capture: rows arrive while it runs and Follow follows; Stop ends it and removes the
    // FIFO; the values are remembered, the password not.
    void captureRunsAndStops()
    {
        Answers answers;
        answers.fill = analyzerCapture("none", "5000", true);
        start->trigger();
        QVERIFY(window->liveSourceRunning());
        const QString fifo = window->liveFifoPath();
        QVERIFY(QFileInfo(fifo).exists());
        QVERIFY(follow->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(window->captureSession().packets().rowCount() > 100, 60000);
        QVERIFY(window->liveSourceRunning());
        QVERIFY(stop->isEnabled());
        stop->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!window->liveSourceRunning(), 30000);
        QVERIFY(!QFileInfo::exists(fifo));
        QVERIFY(start->isEnabled());
        QVERIFY(answers.messages.isEmpty());
        QSettings settings;
        QCOMPARE(settings.value("extcap/buslens-test-analyzer/usb0/rate").toString(), QStringLiteral("5000"));
        QVERIFY(!settings.contains("extcap/buslens-test-analyzer/usb0/secret"));
        QVERIFY(window->hasUnsavedPackets());
    }

    // The whole shared capture at full rate; Save writes exactly its packets and times.
    void saveEqualsTheSharedCapture()
    {
        Answers answers;
        answers.fill = analyzerCapture("none", "0", false);
        start->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!window->liveSourceRunning(), 60000);
        QTRY_VERIFY(window->captureWorker()->isIdle());
        QVERIFY2(answers.messages.isEmpty(), qPrintable(answers.messages.join('\n')));
        QVERIFY(!window->findChild<QMessageBox*>("liveEnded"));  // a good end is no news
        answers.savePath = dir.filePath("saved.pcap");
        window->on_action_save_triggered();
        std::vector<UsbPacket> saved, shared;
        uint64_t start0 = 0;
        const auto a = capturefile::readCapture(answers.savePath, saved);
        QVERIFY2(a.ok(), qPrintable(a.message));
        const auto b = capturefile::readCapture(kShared, shared);
        QVERIFY(b.ok());
        Q_UNUSED(start0);
        QCOMPARE(describe(saved, a.startTime), describe(shared, b.startTime));
    }

    // Each failure ends in a message and leaves the window usable.
    void failures_data()
    {
        QTest::addColumn<QString>("fail");
        QTest::addColumn<QStringList>("texts");  // in the message; empty: no message
        QTest::newRow("early exit") << "exit"
                                    << QStringList{"ended with exit status 3",
                                                   "error: the analyzer is not connected (USB port 3-1)"};
        QTest::newRow("damaged stream") << "damage" << QStringList{"packet 21", "its record claims 4294967280 bytes"};
        QTest::newRow("hang, Stop kills it") << "hang" << QStringList();
    }
    void failures()
    {
        QFETCH(QString, fail);
        QFETCH(QStringList, texts);
        Answers answers;
        answers.fill = analyzerCapture(fail, "2000", true);
        start->trigger();
        if (texts.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(window->captureSession().packets().rowCount() > 0, 60000);
            stop->trigger();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!window->liveSourceRunning(), 60000);
        QVERIFY(start->isEnabled());
        if (texts.isEmpty())
            return;
        QMessageBox* box = nullptr;
        QTRY_VERIFY((box = window->findChild<QMessageBox*>("liveEnded")));
        for (const QString& t : texts)
            QVERIFY2(box->text().contains(t), qPrintable(box->text()));
        QVERIFY(!box->isModal());
        box->close();
        QVERIFY(window->statusBar()->currentMessage().startsWith("Capture from buslens-test-analyzer ended: "));
    }

    // buslens -i FIFO: the stream's packets go the same live way; its end ends the capture.
    void liveInputFromAFifo()
    {
        Answers answers;  // the unsaved question: Discard
        const QString fifo = dir.filePath("input.fifo");
        QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QVERIFY(window->startLiveInput(fifo));
        QVERIFY(window->liveSourceRunning());
        QFile shared(kShared);
        QVERIFY(shared.open(QIODevice::ReadOnly));
        const QByteArray bytes = shared.readAll();
        const int w = ::open(QFile::encodeName(fifo).constData(), O_WRONLY);
        QVERIFY(w >= 0);
        QCOMPARE(::write(w, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
        ::close(w);
        QTRY_VERIFY_WITH_TIMEOUT(!window->liveSourceRunning(), 60000);
        QTRY_VERIFY(window->captureWorker()->isIdle());
        std::vector<UsbPacket> packets;
        QVERIFY(capturefile::readCapture(kShared, packets).ok());
        QCOMPARE(size_t(window->captureSession().store().size()), packets.size());
        QCOMPARE(window->statusBar()->currentMessage(),
                 QStringLiteral("Capture from input.fifo ended: %1 packets").arg(packets.size()));
    }

    // buslens -i FILE for a file still being written: read as it grows, until Stop.
    void liveInputFollowsAGrowingFile()
    {
        Answers answers;  // the unsaved question: Discard
        QFile shared(kShared);
        QVERIFY(shared.open(QIODevice::ReadOnly));
        const QByteArray bytes = shared.readAll();
        const QString file = dir.filePath("growing.pcap");
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(bytes.left(bytes.size() / 2));
        out.flush();
        QVERIFY(window->startLiveInput(file));
        QTRY_VERIFY_WITH_TIMEOUT(window->captureSession().packets().rowCount() > 10, 60000);
        out.write(bytes.mid(bytes.size() / 2));
        out.close();
        std::vector<UsbPacket> packets;
        QVERIFY(capturefile::readCapture(kShared, packets).ok());
        QTRY_COMPARE_WITH_TIMEOUT(size_t(window->captureSession().store().size()), packets.size(), 60000);
        QVERIFY(window->liveSourceRunning());  // the end of the file is no end of the capture
        stop->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!window->liveSourceRunning(), 30000);
        QCOMPARE(window->statusBar()->currentMessage(),
                 QStringLiteral("Capture from growing.pcap ended: %1 packets").arg(packets.size()));
    }

private:
    QTemporaryDir dir;
    QString folder;
    MainWindow* window = nullptr;
    QAction *start = nullptr, *stop = nullptr, *follow = nullptr;
};

QTEST_MAIN(TestExtcapWindow)
#include "tst_extcapwindow.moc"
