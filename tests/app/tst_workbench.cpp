// The workbench's rough edges, through keys and mouse on the real window: menus by keyboard,
// Ctrl+Q, Go to from the current packet, the Open dialog's filters, Recent Files, state that
// follows the capture, the status line on one line and a visibly ticked box.
#include "customtreemodel.h"
#include "dataparse.h"
#include "interface.h"
#include "mainwindow.h"
#include "packetdetails.h"
#include "packetstore.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>
#include <QTreeWidget>
#include <QtTest>

#include <functional>

namespace {

QTemporaryDir settingsDir;

const QString kMouse = QStringLiteral(BUSLENS_TEST_DATA "/captures/hackrf-connect.zemta");

void settle()
{
    QTRY_VERIFY(!mainWindow->isOpening());
    QTRY_VERIFY(interfaceApi->isIdle());
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// Runs fn on the next modal widget as soon as it is shown.
void onNextModal(std::function<void(QWidget *)> fn)
{
    auto *timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, fn] {
        if (QWidget *modal = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            fn(modal);
        }
    });
    timer->start(5);
}

int rowWith(uint8_t pid)
{
    const std::shared_ptr<PacketStore> store = dataParse::PackageStore();
    for (int row = 0; row < package_imagemodel->rowCount(); ++row) {
        const int p = firstPacketOf(package_imagemodel->index(row, 0));
        if (p >= 0 && store->at(uint32_t(p)).length > 0 && store->at(uint32_t(p)).bytes[0] == pid)
            return row;
    }
    return -1;
}

}  // namespace

class TestWorkbench : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void menusOpenByKeyboard_data();
    void menusOpenByKeyboard();
    void goToStartsAtTheCurrentPacket();
    void openDialogFilters();
    void recentFilesTellRepeatedNamesApart();
    void stateFollowsTheCapture_data();
    void stateFollowsTheCapture();
    void filterChangeRechecksTheSelection();
    void statusOnOneLine();
    void checkedBoxIsTicked();
    void ctrlQQuits();

private:
    QTreeView *view(const char *name) { return window->findChild<QTreeView *>(name); }
    QString detailsText() { return window->findChild<QPlainTextEdit *>("text_details")->toPlainText(); }
    QWidget *focused() { return QApplication::focusWidget() ? QApplication::focusWidget() : window; }
    void click(QTreeView *tree, const QModelIndex &index);

    MainWindow *window = nullptr;
};

void TestWorkbench::initTestCase()
{
    // Worker debug lines from another thread must not meet a change of test in QtTest's logger.
    static QtMessageHandler testLogger;
    testLogger = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &ctx, const QString &msg) {
        if (type != QtDebugMsg || QThread::currentThread() == qApp->thread())
            testLogger(type, ctx, msg);
    });
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    window = new MainWindow;
    window->show();
    qApp->setStyleSheet(applicationStyleSheet());
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QApplication::setActiveWindow(window);
    QVERIFY(QTest::qWaitForWindowActive(window));
}

void TestWorkbench::cleanupTestCase()
{
    if (window->isVisible())
        window->close();
    delete window;
}

void TestWorkbench::init()
{
    if (QTest::currentTestFunction() == QLatin1String("ctrlQQuits"))
        return;
    QVERIFY(window->openFile(kMouse));
    settle();
    QApplication::setActiveWindow(window);
    view("treeView_RawData")->setFocus();
}

void TestWorkbench::click(QTreeView *tree, const QModelIndex &index)
{
    tree->scrollTo(index);
    QCoreApplication::processEvents();
    const QRect r = tree->visualRect(index);
    QVERIFY(r.isValid());
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
}

void TestWorkbench::menusOpenByKeyboard_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("menu");
    QTest::newRow("Alt+F: FIle") << int(Qt::Key_F) << int(Qt::AltModifier) << "menu_F";
    QTest::newRow("Alt+T: Tools") << int(Qt::Key_T) << int(Qt::AltModifier) << "menu_T";
    QTest::newRow("Alt+H: Help") << int(Qt::Key_H) << int(Qt::AltModifier) << "menuHelp";
    QTest::newRow("F10: the bar, then Down opens FIle") << int(Qt::Key_F10) << 0 << "menu_F";
}

void TestWorkbench::menusOpenByKeyboard()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, menu);
    auto *opened = window->findChild<QMenu *>(menu);
    QVERIFY(opened);
    QTest::keyClick(focused(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    if (key == Qt::Key_F10) {
        QTRY_COMPARE(window->menuBar()->activeAction(), opened->menuAction());
        QTest::keyClick(window->menuBar(), Qt::Key_Down);
    }
    QTRY_VERIFY(opened->isVisible());
    QTest::keyClick(opened, Qt::Key_Escape);
    QTRY_VERIFY(!opened->isVisible());
    if (window->menuBar()->activeAction())
        QTest::keyClick(window->menuBar(), Qt::Key_Escape);
}

void TestWorkbench::goToStartsAtTheCurrentPacket()
{
    QTreeView *packets = view("treeView_RawData");
    click(packets, package_imagemodel->index(7, 0));
    const int on = firstPacketOf(packets->currentIndex());
    QVERIFY(on > 0);
    int offered = -1;
    onNextModal([&offered](QWidget *w) {
        auto *d = qobject_cast<QInputDialog *>(w);
        QVERIFY(d);
        offered = d->intValue();
        d->reject();
    });
    QTest::keyClick(focused(), Qt::Key_G, Qt::ControlModifier);
    QCOMPARE(offered, on + 1);
}

void TestWorkbench::openDialogFilters()
{
    QStringList filters;
    QString selected;
    onNextModal([&](QWidget *w) {
        auto *d = qobject_cast<QFileDialog *>(w);
        QVERIFY(d);
        filters = d->nameFilters();
        selected = d->selectedNameFilter();
        d->reject();
    });
    QTest::keyClick(focused(), Qt::Key_O, Qt::ControlModifier);
    QTRY_VERIFY(!filters.isEmpty());
    QCOMPARE(filters.first(), QString("All captures (*.zemta *.pcap *.pcapng)"));
    QCOMPARE(selected, filters.first());
    QCOMPARE(filters.last(), QString("All files (*)"));
    QVERIFY(filters.contains("usb data file (*.zemta)"));
    QVERIFY(filters.contains("pcap capture (*.pcap *.pcapng)"));
}

// Two "capture.pcap" from two folders show their full paths; a unique name shows alone; every
// entry has its path as tip.
void TestWorkbench::recentFilesTellRepeatedNamesApart()
{
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath("a") && QDir(dir.path()).mkpath("b"));
    const QString a = dir.filePath("a/capture.zemta"), b = dir.filePath("b/capture.zemta"),
                  c = dir.filePath("a/other.zemta");
    for (const QString &path : {a, b, c}) {
        QFile::remove(path);
        QVERIFY(QFile::copy(kMouse, path));
        QVERIFY(window->openFile(path));
        settle();
    }
    auto *recent = window->findChild<QMenu *>("menu_recent");
    QVERIFY(recent->toolTipsVisible());
    QStringList texts, tips;
    for (QAction *entry : recent->actions().mid(0, 3)) {
        texts << entry->text();
        tips << entry->toolTip();
    }
    QCOMPARE(texts, (QStringList{"&1 other.zemta", "&2 " + b, "&3 " + a}));
    QCOMPARE(tips, (QStringList{c, b, a}));
}

void TestWorkbench::stateFollowsTheCapture_data()
{
    QTest::addColumn<bool>("clear");
    QTest::newRow("Open") << false;
    QTest::newRow("Clear") << true;
}

// What was derived from the capture shown goes with it: the details, the find's results,
// Back, the status line, the Devices dock's selection and its button.
void TestWorkbench::stateFollowsTheCapture()
{
    QFETCH(bool, clear);
    QTreeView *packets = view("treeView_RawData");
    click(packets, package_imagemodel->index(3, 0));
    click(packets, package_imagemodel->index(5, 0));
    QVERIFY(detailsText().startsWith("Packet "));
    QVERIFY(window->findChild<QAction *>("action_back")->isEnabled());
    QTest::keyClick(focused(), Qt::Key_F, Qt::ControlModifier);
    auto *field = window->findChild<QLineEdit *>("le_find");
    field->clear();
    QTest::keyClicks(field, "DATA1");
    QTest::keyClick(field, Qt::Key_Return);
    auto *label = window->findChild<QLabel *>("label_find");
    QTRY_VERIFY(label->text().contains(" of "));
    auto *devices = window->findChild<QTreeWidget *>("tree_devices");
    auto *button = window->findChild<QPushButton *>("pb_filter");
    QTRY_VERIFY(devices->topLevelItemCount() > 0);
    devices->setCurrentItem(devices->topLevelItem(0));
    QVERIFY(button->text().startsWith("Filter on address"));
    window->on_msg_rcv("a status of the old capture");

    if (clear) {
        window->findChild<QAction *>("action_clear")->trigger();
    } else {
        QVERIFY(window->openFile(kMouse));
    }
    settle();
    // Open selects the new capture's first packet.
    if (clear)
        QCOMPARE(detailsText(), QString());
    else
        QVERIFY2(detailsText().startsWith("Packet 1\n"), qPrintable(detailsText()));
    QCOMPARE(label->text(), QString());
    QVERIFY(!window->findChild<QAction *>("action_back")->isEnabled());
    QVERIFY(!window->findChild<QLabel *>("label_status")->text().contains("old capture"));
    QTRY_VERIFY(devices->selectedItems().isEmpty());
    QCOMPARE(button->text(), QString("Filter on the selected device"));
    QVERIFY(!button->isEnabled());
    if (!clear)
        QCOMPARE(firstPacketOf(packets->currentIndex()), 0);
}

// A filter change selects the packet the user was on again once the rebuilt view shows it;
// a packet it hides leaves the details empty.
void TestWorkbench::filterChangeRechecksTheSelection()
{
    QTreeView *packets = view("treeView_RawData");
    auto *sof = window->findChild<QCheckBox *>("cb_sof");
    const int sofRow = rowWith(0xA5);
    QVERIFY(sofRow >= 0);
    click(packets, package_imagemodel->index(sofRow, 0));
    QVERIFY(detailsText().contains("PID: SOF"));
    sof->click();
    settle();
    QCOMPARE(detailsText(), QString());
    sof->click();
    settle();

    const int dataRow = rowWith(0xC3);
    QVERIFY(dataRow >= 0);
    click(packets, package_imagemodel->index(dataRow, 0));
    const int position = firstPacketOf(packets->currentIndex());
    const QString shown = detailsText();
    sof->click();
    settle();
    QTRY_COMPARE(firstPacketOf(packets->currentIndex()), position);
    QCOMPARE(detailsText(), shown);
    sof->click();
    settle();
}

// The status texts and the progress stay on one line, the progress text whole.
void TestWorkbench::statusOnOneLine()
{
    auto *status = window->findChild<QLabel *>("label_status");
    const QString longText = QString("A long status text that goes on and on ").repeated(8);
    window->on_msg_rcv(longText);
    QTRY_COMPARE(status->text(), longText);
    QVERIFY(!status->wordWrap());
    QVERIFY(status->height() < 2 * status->fontMetrics().height());
    QCOMPARE(status->toolTip(), longText);
    auto *progress = window->findChild<QProgressBar *>("progress_replay");
    window->showReplayProgress(12345678, 28798880);
    QTRY_VERIFY(progress->isVisible());
    QCoreApplication::processEvents();
    QVERIFY2(progress->width() > progress->fontMetrics().horizontalAdvance(progress->text()) + 8,
             qPrintable(QString("%1 %2").arg(progress->width()).arg(progress->fontMetrics().horizontalAdvance(progress->text()))));
    QVERIFY(window->statusBar()->height() < 3 * status->fontMetrics().height());
    window->showReplayProgress(28798880, 28798880);
    QVERIFY(!progress->isVisible());
}

// A checked filter box shows a mark inside its white indicator, not only the white.
void TestWorkbench::checkedBoxIsTicked()
{
    auto *box = window->findChild<QCheckBox *>("cb_nak");
    auto darkInIndicator = [box] {
        const QImage shot = box->grab().toImage();
        // The indicator stands at the left, as high as the box is centred.
        int dark = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < std::min(shot.width(), 20); ++x)
                if (qGray(shot.pixel(x, y)) < 75 && qBlue(shot.pixel(x, y)) > qRed(shot.pixel(x, y)))
                    ++dark;
        return dark;
    };
    const QSignalBlocker quiet(box);
    box->setChecked(false);
    const int unchecked = darkInIndicator();
    box->setChecked(true);
    const int checked = darkInIndicator();
    box->setChecked(false);
    QVERIFY2(checked > unchecked + 10, qPrintable(QString("%1 vs %2").arg(checked).arg(unchecked)));
}

// Ctrl+Q closes the window through close(), the path that asks about unsaved packets.
void TestWorkbench::ctrlQQuits()
{
    QApplication::setActiveWindow(window);
    QTest::keyClick(focused(), Qt::Key_Q, Qt::ControlModifier);
    QTRY_VERIFY(!window->isVisible());
}

QTEST_MAIN(TestWorkbench)
#include "tst_workbench.moc"
