// The workbench's rough edges, through keys and mouse on the real window: menus by keyboard,
// Ctrl+Q, Go to from the current packet, the Open dialog's filters, Recent Files, state that
// follows the capture, the status line on one line and a visibly ticked box.
#include "capturefile.h"
#include "capturesession.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "interface.h"
#include "itemtext.h"
#include "mainwindow.h"
#include "messages.h"
#include "packetdetails.h"
#include "packetstore.h"
#include "settle.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QRadioButton>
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
#include <QToolButton>
#include <QToolBar>
#include "rowtreeview.h"
#include <QTreeWidget>
#include <QtTest>

#include <functional>

namespace {

// The window under test, once made.
MainWindow* testWindow = nullptr;

// Holds the settings for the run; initTestCase() points QSettings at it before the window is made.
QTemporaryDir settingsDir;

// The hackrf-connect capture, which init() opens before the tests; row numbers and request names
// below are picked to suit it.
const QString kMouse = QStringLiteral(BUSLENS_TEST_DATA "/captures/hackrf-connect.zemta");

void settle()
{
    testsupport::settle(testWindow);
}

// Runs fn on the next modal widget as soon as it is shown.
void onNextModal(std::function<void(QWidget*)> fn)
{
    // The timer has no parent and is its own context object, so it lives until it has found a
    // modal widget and then deletes itself. Each call needs an action that opens a modal widget: a
    // timer left waiting would take the next one, whichever test opened it.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, fn] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            // Stopped before fn runs, because fn may send keys or run events while the widget is
            // still modal, and another timeout would then answer it twice. deleteLater() is needed
            // since this code runs inside the timer's own signal.
            timer->stop();
            timer->deleteLater();
            fn(modal);
        }
    });
    // Call this before the key that opens the dialog: a dialog run with exec() does not return
    // until it is closed, and the timer fires from inside that dialog's event loop.
    timer->start(5);
}

// Answers the Export dialog with a choice of packets and a format, then the file dialog with path.
void answerExport(const QString& radio, const QString& range, int format, const QString& path)
{
    // Captured by value, since the dialog opens after answerExport() has returned and its
    // arguments are gone.
    onNextModal([=](QWidget* w) {
        QCOMPARE(w->objectName(), QString("exportDialog"));
        w->findChild<QRadioButton*>(radio)->click();
        if (!range.isEmpty())
            QTest::keyClicks(w->findChild<QLineEdit*>("le_range"), range);
        w->findChild<QComboBox*>("cb_format")->setCurrentIndex(format);
        // onNextModal() would not do here: the Export dialog is still the active modal widget and
        // would be taken at once. This timer passes over anything that is not a QFileDialog.
        auto* timer = new QTimer;
        QObject::connect(timer, &QTimer::timeout, timer, [timer, path] {
            if (auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                timer->stop();
                timer->deleteLater();
                d->selectFile(path);
                // Called by name because QFileDialog's accept() is protected, and queued so that
                // the timer's slot returns before the dialog closes.
                QMetaObject::invokeMethod(d, "accept", Qt::QueuedConnection);
            }
        });
        timer->start(5);
        // Sent last, with the second timer already running, because accepting the Export dialog is
        // what brings up the file dialog.
        QTest::keyClick(w, Qt::Key_Return);
    });
}

// Many small packets, so a write takes long enough to be seen and cancelled.
void holdManyPackets()
{
    UsbPacket sof;
    sof.bytes = {0xA5, 0xDE, 0x1E};
    sof.length = 3;
    // Two million copies of one three-byte packet; the tests that use them compare against this
    // number.
    std::vector<UsbPacket> many(2000000, sof);
    testWindow->captureSession().store().swap(many);
}

// The packet view's row of a store position.
int rowOfRow(int position)
{
    // Rows and store positions differ as soon as a filter hides packets, so the row has to be
    // searched for. A hidden packet gives -1.
    for (int row = 0; row < testWindow->captureSession().packets().rowCount(); ++row)
        if (firstPacketOf(testWindow->captureSession().packets().index(row, 0)) == position)
            return row;
    return -1;
}

// The first row shown whose packet starts with the byte pid, or -1. Rows without a packet and
// packets of length 0 are skipped before their bytes are read. Since it looks at the view and not
// at the whole store, a filter changes the answer, and a row found before a filter change must be
// looked up again after it.
int rowWith(uint8_t pid)
{
    const std::shared_ptr<PacketStore> store = testWindow->captureSession().store().current();
    for (int row = 0; row < testWindow->captureSession().packets().rowCount(); ++row) {
        const int p = firstPacketOf(testWindow->captureSession().packets().index(row, 0));
        if (p >= 0 && store->at(uint32_t(p)).length > 0 && store->at(uint32_t(p)).bytes[0] == pid)
            return row;
    }
    return -1;
}

}  // namespace

// One window serves all the tests. init() opens the capture afresh before a test, which clears
// away held packets and other files, but it does not touch the filter boxes or the time format, so
// a test that changes those sets them back itself. ctrlQQuits() closes the window and therefore
// has to stay last.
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
    void exportSpecifiedPackets_data();
    void exportSpecifiedPackets();
    void exportCanBeCancelled();
    void saveRunsBesideTheWindow();
    void packetLeadsToItsTransactionAndRequest();
    void stepsAlongAnEndpoint();
    void nextError();
    void findEverywhere_data();
    void findEverywhere();
    void timeDisplayFormats_data();
    void timeDisplayFormats();
    void statusOnOneLine();
    void checkedBoxIsTicked();
    void ctrlQQuits();

private:
    RowTreeView* view(const char* name) { return window->findChild<RowTreeView*>(name); }
    QString detailsText() { return window->findChild<QPlainTextEdit*>("text_details")->toPlainText(); }
    // Keys go to the widget that has the focus, as from a real keyboard, so a shortcut is also
    // tested from where the user would be. With no focus widget they go to the window.
    QWidget* focused() { return QApplication::focusWidget() ? QApplication::focusWidget() : window; }
    void click(RowTreeView* tree, const QModelIndex& index);

    MainWindow* window = nullptr;
};

void TestWorkbench::initTestCase()
{
    // Worker debug lines from another thread must not meet a change of test in QtTest's logger.
    testsupport::filterDebugLines(testsupport::DebugLines::GuiThreadOnly);
    // Before the window is made, since it may read its settings while being built.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    window = new MainWindow;
    testWindow = window;
    window->show();
    // The tests of the status line and the ticked box measure heights, widths and pixels, so they
    // need the program's own style sheet and not the platform's plain look.
    qApp->setStyleSheet(applicationStyleSheet());
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // Shortcuts and focusWidget() depend on an active window, so the tests start only once this
    // one is active.
    QApplication::setActiveWindow(window);
    QVERIFY(QTest::qWaitForWindowActive(window));
}

void TestWorkbench::cleanupTestCase()
{
    // After ctrlQQuits() the window is already closed; this covers a run of other tests alone.
    if (window->isVisible())
        window->close();
    delete window;
}

void TestWorkbench::init()
{
    // That test needs no capture: it makes the window active itself and then only closes it.
    if (QTest::currentTestFunction() == QLatin1String("ctrlQQuits"))
        return;
    QVERIFY(window->openFile(kMouse));
    settle();
    // A dialog closed by the test before may have left no window active, and keys would then miss
    // their shortcuts.
    QApplication::setActiveWindow(window);
    view("treeView_RawData")->setFocus();
}

// Clicks the middle of the item's first-hand place on screen, through the viewport, where an item
// view takes its mouse events. Scrolling comes first because an item outside the visible part
// cannot be hit, and the events are run so the rectangle is read after the scroll took effect.
void TestWorkbench::click(RowTreeView* tree, const QModelIndex& index)
{
    tree->scrollTo(index);
    QCoreApplication::processEvents();
    const QRect r = tree->visualRect(index);
    QVERIFY(r.isValid());
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
}

void TestWorkbench::menusOpenByKeyboard_data()
{
    // Key and modifiers travel as plain ints and are cast back to their Qt types in the test.
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("menu");
    QTest::newRow("Alt+F: FIle") << int(Qt::Key_F) << int(Qt::AltModifier) << "menu_F";
    QTest::newRow("Alt+T: Tools") << int(Qt::Key_T) << int(Qt::AltModifier) << "menu_T";
    QTest::newRow("Alt+H: Help") << int(Qt::Key_H) << int(Qt::AltModifier) << "menuHelp";
    QTest::newRow("Alt+V: View") << int(Qt::Key_V) << int(Qt::AltModifier) << "menu_view";
    // No modifier here: F10 only makes the menu bar active, and the test sends Down after it to
    // open the menu.
    QTest::newRow("F10: the bar, then Down opens FIle") << int(Qt::Key_F10) << 0 << "menu_F";
}

void TestWorkbench::menusOpenByKeyboard()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, menu);
    auto* opened = window->findChild<QMenu*>(menu);
    QVERIFY(opened);
    QTest::keyClick(focused(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    // Down must wait until the bar has its first menu active; sent earlier it would go to a bar
    // with nothing chosen.
    if (key == Qt::Key_F10) {
        QTRY_COMPARE(window->menuBar()->activeAction(), opened->menuAction());
        QTest::keyClick(window->menuBar(), Qt::Key_Down);
    }
    QTRY_VERIFY(opened->isVisible());
    QTest::keyClick(opened, Qt::Key_Escape);
    QTRY_VERIFY(!opened->isVisible());
    // Escape in the menu can leave the menu bar active, and the next row's key would then be taken
    // by the bar. A second Escape gives the keys back to the window.
    if (window->menuBar()->activeAction())
        QTest::keyClick(window->menuBar(), Qt::Key_Escape);
}

void TestWorkbench::goToStartsAtTheCurrentPacket()
{
    RowTreeView* packets = view("treeView_RawData");
    // A row well past the first, so that the number offered cannot be right just by being the
    // dialog's lowest value.
    click(packets, window->captureSession().packets().index(7, 0));
    const int on = firstPacketOf(packets->currentIndex());
    QVERIFY(on > 0);
    // No packet has this number, so the comparison also fails if the dialog never opened.
    int offered = -1;
    onNextModal([&offered](QWidget* w) {
        auto* d = qobject_cast<QInputDialog*>(w);
        QVERIFY(d);
        offered = d->intValue();
        d->reject();
    });
    QTest::keyClick(focused(), Qt::Key_G, Qt::ControlModifier);
    // Positions count from 0 and the dialog from 1: a current position of 7 is offered as 8.
    QCOMPARE(offered, on + 1);
}

void TestWorkbench::openDialogFilters()
{
    QStringList filters;
    QString selected;
    onNextModal([&](QWidget* w) {
        auto* d = qobject_cast<QFileDialog*>(w);
        QVERIFY(d);
        filters = d->nameFilters();
        selected = d->selectedNameFilter();
        // The dialog is left without a choice; the filters are copied out first because it may be
        // gone once it closes.
        d->reject();
    });
    QTest::keyClick(focused(), Qt::Key_O, Qt::ControlModifier);
    QTRY_VERIFY(!filters.isEmpty());
    // The filter that takes every capture type comes first and is the one selected when the dialog
    // opens.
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
    // Opened in the order a, b, c, so the menu, newest first, has to list c, b, a.
    for (const QString& path : {a, b, c}) {
        // QFile::copy() does not overwrite, so a file already at the path has to go first.
        QFile::remove(path);
        QVERIFY(QFile::copy(kMouse, path));
        QVERIFY(window->openFile(path));
        settle();
    }
    auto* recent = window->findChild<QMenu*>("menu_recent");
    QVERIFY(recent->toolTipsVisible());
    QStringList texts, tips;
    // Just the three newest entries: the capture opened by init() and files from earlier tests may
    // follow them.
    for (QAction* entry : recent->actions().mid(0, 3)) {
        texts << entry->text();
        tips << entry->toolTip();
    }
    // The & marks the digit as the entry's key. other.zemta is the only one of its name and stands
    // alone, while the two capture.zemta entries need their full paths.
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
    RowTreeView* packets = view("treeView_RawData");
    // Two clicks on different packets, so that there is an earlier place for Back to return to.
    click(packets, window->captureSession().packets().index(3, 0));
    click(packets, window->captureSession().packets().index(5, 0));
    QVERIFY(detailsText().startsWith("Packet "));
    QVERIFY(window->findChild<QAction*>("action_back")->isEnabled());
    QTest::keyClick(focused(), Qt::Key_F, Qt::ControlModifier);
    auto* field = window->findChild<QLineEdit*>("le_find");
    field->clear();
    QTest::keyClicks(field, "DATA1");
    QTest::keyClick(field, Qt::Key_Return);
    auto* label = window->findChild<QLabel*>("label_find");
    // The search reports some time after Return; a text with " of " means that it has found
    // matches.
    QTRY_VERIFY(label->text().contains(" of "));
    auto* devices = window->findChild<QTreeWidget*>("tree_devices");
    auto* button = window->findChild<QPushButton*>("pb_filter");
    // The device list also fills in later, and an item must exist before it can be selected.
    QTRY_VERIFY(devices->topLevelItemCount() > 0);
    devices->setCurrentItem(devices->topLevelItem(0));
    QVERIFY(button->text().startsWith("Filter on address"));
    // A text that is easy to recognise, so the check below can tell whether the old status is
    // still shown.
    window->on_msg_rcv("a status of the old capture");

    // Both ways of leaving a capture, Clear and opening a file, must drop the same state; they
    // differ in that Clear leaves no packet to show.
    if (clear) {
        window->findChild<QAction*>("action_clear")->trigger();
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
    QVERIFY(!window->findChild<QAction*>("action_back")->isEnabled());
    QVERIFY(!window->findChild<QLabel*>("label_status")->text().contains("old capture"));
    QTRY_VERIFY(devices->selectedItems().isEmpty());
    // Without a selected device the button falls back to its general text and cannot be pressed.
    QCOMPARE(button->text(), QString("Filter on the selected device"));
    QVERIFY(!button->isEnabled());
    if (!clear)
        QCOMPARE(firstPacketOf(packets->currentIndex()), 0);
}

// A filter change selects the packet the user was on again once the rebuilt view shows it;
// a packet it hides leaves the details empty.
void TestWorkbench::filterChangeRechecksTheSelection()
{
    RowTreeView* packets = view("treeView_RawData");
    auto* sof = window->findChild<QCheckBox*>("cb_sof");
    // 0xA5 is the SOF PID byte, so the box clicked below hides this very packet.
    const int sofRow = rowWith(0xA5);
    QVERIFY(sofRow >= 0);
    click(packets, window->captureSession().packets().index(sofRow, 0));
    QVERIFY(detailsText().contains("PID: SOF"));
    sof->click();
    settle();
    QCOMPARE(detailsText(), QString());
    // The second click brings the SOF packets back, so the next part starts from the full view.
    sof->click();
    settle();

    // 0xC3 is DATA0, which the SOF box does not hide. The row is looked up only now, after the
    // view was rebuilt.
    const int dataRow = rowWith(0xC3);
    QVERIFY(dataRow >= 0);
    click(packets, window->captureSession().packets().index(dataRow, 0));
    const int position = firstPacketOf(packets->currentIndex());
    const QString shown = detailsText();
    sof->click();
    settle();
    // Compared by store position, because hiding the SOF packets before it can move the packet to
    // another row.
    QTRY_COMPARE(firstPacketOf(packets->currentIndex()), position);
    QCOMPARE(detailsText(), shown);
    // Leaves the box as the test found it.
    sof->click();
    settle();
}

void TestWorkbench::exportSpecifiedPackets_data()
{
    // format is the entry's index in the dialog's list: 0 for .zemta, 1 for pcap, 2 for pcapng.
    // suffix is the ending the written file is expected to get from it.
    QTest::addColumn<QString>("radio");
    QTest::addColumn<QString>("range");
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("suffix");
    QTest::newRow("all, pcap") << "rb_all"
                               << "" << 1 << "pcap";
    QTest::newRow("shown under the SOF box, pcapng") << "rb_shown"
                                                     << "" << 2 << "pcapng";
    QTest::newRow("three selected, .zemta") << "rb_selected"
                                            << "" << 0 << "zemta";
    QTest::newRow("range 2-5 and 9, pcap") << "rb_range"
                                           << "2-5, 9" << 1 << "pcap";
}

// The file holds exactly the chosen packets, in store order, with their bytes and times.
void TestWorkbench::exportSpecifiedPackets()
{
    QFETCH(QString, radio);
    QFETCH(QString, range);
    QFETCH(int, format);
    QFETCH(QString, suffix);
    RowTreeView* packets = view("treeView_RawData");
    auto* sof = window->findChild<QCheckBox*>("cb_sof");
    // Kept for the comparison at the end, where the file read back is checked against these
    // packets.
    const std::shared_ptr<PacketStore> store = window->captureSession().store().current();
    std::vector<uint32_t> expected;
    if (radio == "rb_all") {
        for (uint32_t i = 0; i < store->size(); ++i)
            expected.push_back(i);
    } else if (radio == "rb_shown") {
        // Hides the SOF packets; the positions still in the view are then the ones expected in the
        // file.
        sof->click();
        settle();
        for (int row = 0; row < window->captureSession().packets().rowCount(); ++row)
            expected.push_back(uint32_t(firstPacketOf(window->captureSession().packets().index(row, 0))));
        // Makes sure the filter hid something, since otherwise this row would test the same as
        // "all".
        QVERIFY(expected.size() < store->size());
    } else if (radio == "rb_selected") {
        // A click, then Ctrl+clicks add to the selection.
        click(packets, window->captureSession().packets().index(2, 0));
        for (int row : {4, 6}) {
            // The row may be below the view's bottom edge; scrolling selects nothing.
            packets->scrollTo(window->captureSession().packets().index(row, 0));
            const QRect r = packets->visualRect(window->captureSession().packets().index(row, 0));
            // click() sends no modifier and would replace the selection, so the Ctrl+click is
            // written out here.
            QTest::mouseClick(packets->viewport(), Qt::LeftButton, Qt::ControlModifier, r.center());
        }
        for (int row : {2, 4, 6})
            expected.push_back(uint32_t(firstPacketOf(window->captureSession().packets().index(row, 0))));
    } else {
        // "2-5, 9" as typed counts from 1, which makes positions 1 to 4 and 8.
        expected = {1, 2, 3, 4, 8};
    }
    QTemporaryDir dir;
    // Given without an ending on purpose: the export has to add the one that belongs to the
    // format.
    const QString path = dir.filePath("export");
    // Set up before the shortcut, because the dialogs are answered from timers while they are
    // open.
    answerExport(radio, range, format, path);
    QTest::keyClick(focused(), Qt::Key_X, Qt::ControlModifier | Qt::ShiftModifier);
    const QString written = path + "." + suffix;
    QTRY_VERIFY(QFileInfo::exists(written));
    // The file's presence alone is not enough; the status text tells that the export is done and
    // the file can be read.
    QTRY_VERIFY(window->findChild<QLabel*>("label_status")->text().startsWith("Exported"));
    QCOMPARE(window->findChild<QLabel*>("label_status")->text(),
             QString("Exported %1 packets to export.%2").arg(expected.size()).arg(suffix));
    std::vector<UsbPacket> back;
    QVERIFY(capturefile::readCapture(written, back).ok());
    QCOMPARE(back.size(), expected.size());
    for (size_t i = 0; i < back.size(); ++i) {
        const PacketStore::Packet p = store->at(expected[i]);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(back[i].bytes.data()), int(back[i].bytes.size())),
                 QByteArray(reinterpret_cast<const char*>(p.bytes), int(p.length)));
        // A pcap's times count from its first packet once read back.
        QCOMPARE(back[i].timestamp - back[0].timestamp, p.timestamp - store->at(expected[0]).timestamp);
    }
    // Export leaves the capture's own file and its unsaved state alone.
    QVERIFY(window->windowTitle().startsWith("hackrf-connect.zemta - "));
    // The row for the shown packets ticked the box; later tests expect the SOF packets in the
    // view.
    if (sof->isChecked()) {
        sof->click();
        settle();
    }
}

// Cancel in the status bar stops the write and leaves no file.
void TestWorkbench::exportCanBeCancelled()
{
    // With a small capture the write could be over before the Cancel button was ever seen.
    holdManyPackets();
    QTemporaryDir dir;
    const QString path = dir.filePath("big.zemta");
    answerExport("rb_all", "", 0, path);
    // Stays empty if the button never showed, and the check on its text then fails.
    QString shownWhileWriting;
    auto* cancel = window->findChild<QToolButton*>("cancel_write");
    auto* progress = window->findChild<QProgressBar*>("progress_replay");
    // At the write's first turn of the event loop, the window shows its progress and takes the click.
    auto* watch = new QTimer(window);
    connect(watch, &QTimer::timeout, window, [&, watch] {
        // The timer also fires while the dialogs are open, before the write has begun; until the
        // button is visible there is nothing to do.
        if (!cancel->isVisible())
            return;
        // Stopped before the click, so that the next turn of the event loop does not press the
        // button again.
        watch->stop();
        watch->deleteLater();
        shownWhileWriting = progress->text();
        QTest::mouseClick(cancel, Qt::LeftButton);
    });
    // An interval of 0 fires on each turn of the event loop, so that even a short write is caught.
    watch->start(0);
    QTest::keyClick(focused(), Qt::Key_X, Qt::ControlModifier | Qt::ShiftModifier);
    QTRY_COMPARE(window->findChild<QLabel*>("label_status")->text(), QString("Exporting to big.zemta was cancelled"));
    QVERIFY2(shownWhileWriting.startsWith("big.zemta: ") && shownWhileWriting.endsWith(" of 2000000 packets written"),
             qPrintable(shownWhileWriting));
    QVERIFY(!cancel->isVisible());
    QVERIFY(!progress->isVisible());
    // Hidden files are listed too, so a partly written or temporary file left behind would be
    // found.
    QVERIFY(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    // After a cancelled write the window must be ready for work again.
    QVERIFY(window->findChild<QAction*>("action_open")->isEnabled());
}

// Save writes beside the window too: its progress shows while the window goes on.
void TestWorkbench::saveRunsBesideTheWindow()
{
    holdManyPackets();
    QTemporaryDir dir;
    const QString path = dir.filePath("saved.pcapng");
    bool progressShown = false;
    auto* progress = window->findChild<QProgressBar*>("progress_replay");
    auto* watch = new QTimer(window);
    // One timer does two jobs: it answers the file dialog and then watches the progress. It keeps
    // running after the dialog, which is why onNextModal() is not used.
    connect(watch, &QTimer::timeout, window, [&] {
        // The bar is visible only for part of the run, so the sighting is remembered in a flag and
        // checked after the file is there.
        if (progress->isVisible() && progress->text().contains("packets written"))
            progressShown = true;
        if (auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            // accept() is queued, and the timer may fire again before the dialog has closed; the
            // property on the dialog keeps it from being answered twice.
            if (!d->property("answered").toBool()) {
                d->setProperty("answered", true);
                d->selectFile(path);
                QMetaObject::invokeMethod(d, "accept", Qt::QueuedConnection);
            }
        }
    });
    watch->start(0);
    QTest::keyClick(focused(), Qt::Key_S, Qt::ControlModifier);
    QTRY_VERIFY(QFileInfo::exists(path));
    // The timer's code refers to local variables, so it has to be gone before the function ends.
    delete watch;
    QVERIFY(progressShown);
    QVERIFY(window->windowTitle().startsWith("saved.pcapng - "));
    std::vector<UsbPacket> back;
    QVERIFY(capturefile::readCapture(path, back).ok());
    QCOMPARE(back.size(), size_t(2000000));
}

// Selecting a packet selects the transaction holding it (its transfer open above it) and the
// request its transfer carries; Alt+Up takes the keys there.
void TestWorkbench::packetLeadsToItsTransactionAndRequest()
{
    RowTreeView* packets = view("treeView_RawData");
    RowTreeView* transfers = view("treeView_transfer");
    RowTreeView* parse = view("treeView_parse");
    const int dataRow = rowWith(0xC3);  // the first DATA0: a SETUP's eight bytes
    QVERIFY(dataRow >= 0);
    click(packets, window->captureSession().packets().index(dataRow, 0));
    const int position = firstPacketOf(packets->currentIndex());
    const QModelIndex transaction = transfers->currentIndex();
    QVERIFY(transaction.isValid());
    // The DATA0 packet follows its token, so it is not the transaction's first packet; it is
    // looked for among all the packets the transaction holds.
    const std::vector<int> held = packetsOf(transaction);
    QVERIFY(std::find(held.begin(), held.end(), position) != held.end());
    // A transaction has its transfer as parent, and the transfer must have been opened for the
    // selected line to be visible.
    QVERIFY(transaction.parent().isValid());
    QVERIFY(transfers->isExpanded(transaction.parent()));
    const QModelIndex request = parse->currentIndex();
    QVERIFY(request.isValid());
    // The request and the transfer are rows of different models; they are matched by the packet
    // both begin with.
    QCOMPARE(firstPacketOf(request), firstPacketOf(transaction.parent()));
    // The packet stays the one selected, and its details stay shown.
    QCOMPARE(firstPacketOf(packets->currentIndex()), position);
    QVERIFY(detailsText().startsWith(QString("Packet %1\n").arg(position + 1)));

    // Go to the packet by Go to: the same links follow.
    click(packets, window->captureSession().packets().index(0, 0));
    QVERIFY(transfers->currentIndex() != transaction);
    packets->setFocus();
    onNextModal([position](QWidget* w) {
        auto* d = qobject_cast<QInputDialog*>(w);
        // The dialog counts packets from 1.
        d->setIntValue(position + 1);
        d->accept();
    });
    QTest::keyClick(focused(), Qt::Key_G, Qt::ControlModifier);
    QTRY_COMPARE(transfers->currentIndex(), transaction);

    // A closed dialog leaves no window active on this platform.
    QApplication::setActiveWindow(window);
    packets->setFocus();
    QTest::keyClick(focused(), Qt::Key_Up, Qt::AltModifier);
    QVERIFY(transfers->hasFocus());
    QCOMPARE(transfers->currentIndex(), transaction);
}

// Ctrl+Down and Ctrl+Up go to the next and the previous packet of the same endpoint.
void TestWorkbench::stepsAlongAnEndpoint()
{
    RowTreeView* packets = view("treeView_RawData");
    const std::shared_ptr<PacketStore> store = window->captureSession().store().current();
    // The endpoint a packet belongs to, or -1 for none. Data and handshake packets carry no
    // address, so the search goes back to the nearest token before them. A SOF on the way ends it:
    // nothing after a SOF belongs to a token before it.
    auto endpointAt = [&](int position) {
        for (int p = position; p >= 0; --p) {
            const PacketStore::Packet packet = store->at(uint32_t(p));
            const uint8_t pid = packet.length ? packet.bytes[0] : 0;
            // The SETUP, IN, OUT and PING tokens. The low 11 bits of their next two bytes are 7
            // bits of address and 4 of endpoint: address 4, endpoint 1 gives 4 | 1 << 7 = 0x84.
            // The bits above them are the CRC and are masked off.
            if (pid == 0x2D || pid == 0x69 || pid == 0xE1 || pid == 0xB4)
                return (packet.bytes[1] | packet.bytes[2] << 8) & 0x7FF;  // address and endpoint bits
            if (pid == 0xA5)
                return -1;
        }
        return -1;
    };
    // 0x2D is SETUP, a token with an address of its own, so the walk starts on a packet that
    // surely has an endpoint.
    const int setupRow = rowWith(0x2D);
    click(packets, window->captureSession().packets().index(setupRow, 0));
    const int from = firstPacketOf(packets->currentIndex());
    const int endpoint = endpointAt(from);
    QVERIFY(endpoint >= 0);
    QTest::keyClick(focused(), Qt::Key_Down, Qt::ControlModifier);
    const int next = firstPacketOf(packets->currentIndex());
    QVERIFY(next > from);
    QCOMPARE(endpointAt(next), endpoint);
    // Nothing between them on the endpoint is passed over.
    for (int row = rowOfRow(from) + 1; row < rowOfRow(next); ++row)
        QVERIFY(endpointAt(firstPacketOf(window->captureSession().packets().index(row, 0))) != endpoint);
    // One step back must land on the packet the walk started from, so both directions stop at the
    // same packets.
    QTest::keyClick(focused(), Qt::Key_Up, Qt::ControlModifier);
    QCOMPARE(firstPacketOf(packets->currentIndex()), from);
}

// Ctrl+E goes to the next packet with a bad CRC (a STALL, an ERR, a Failed transfer count too).
void TestWorkbench::nextError()
{
    // Takes the place of the capture init() opened, because this test needs packets whose CRC is
    // wrong.
    QVERIFY(window->openFile(BUSLENS_TEST_DATA "/captures/bad-crcs.zemta"));
    settle();
    RowTreeView* packets = view("treeView_RawData");
    packets->setFocus();
    QTest::keyClick(focused(), Qt::Key_E, Qt::ControlModifier);
    const int first = firstPacketOf(packets->currentIndex());
    QVERIFY(first > 0);
    // Two checks, since a packet without any CRC line would also lack "CRC: good".
    QVERIFY2(!detailsText().contains("CRC: good") && detailsText().contains("CRC: "), qPrintable(detailsText()));
    QTest::keyClick(focused(), Qt::Key_E, Qt::ControlModifier);
    const int second = firstPacketOf(packets->currentIndex());
    // The search goes on from the current packet and must not stop on the same one again.
    QVERIFY(second > first);
    QVERIFY2(!detailsText().contains("CRC: good"), qPrintable(detailsText()));
}

void TestWorkbench::findEverywhere_data()
{
    QTest::addColumn<QString>("needle");
    QTest::addColumn<bool>("matchCase");
    QTest::addColumn<bool>("found");
    QTest::newRow("a request only the other views name, any case") << "set configuration" << false << true;
    QTest::newRow("Match case refuses another case") << "set configuration" << true << false;
    QTest::newRow("Match case takes the same case") << "Set Configuration" << true << true;
    QTest::newRow("hex with colons") << "80:06:00:01" << false << true;
    QTest::newRow("hex with blanks") << "80 06 00 01" << false << true;
    QTest::newRow("a string descriptor's text") << "<string>" << false << true;
}

// Find reaches the transfers and parse views' lines too; a match there selects the packet it
// starts at, which leads to the matching transfer.
void TestWorkbench::findEverywhere()
{
    QFETCH(QString, needle);
    QFETCH(bool, matchCase);
    QFETCH(bool, found);
    if (needle == "<string>") {
        // The text of the capture's longest string descriptor, as the parse view shows it.
        for (int row = 0; row < window->captureSession().parse().rowCount(); ++row) {
            QStringList lines;
            // Collects the lines of the row and what lies below it, because the descriptor's text
            // need not be on the row's own line.
            itemtext::appendItemLines(window->captureSession().parse().index(row, 0), 0, lines);
            for (const QString& line : lines) {
                const int at = line.indexOf("wData=");
                // "wData=" is 6 characters long, so the text starts at at + 6 and has line.size()
                // - at - 6 characters. It replaces the needle only when longer; the first one must
                // therefore be longer than the 8 characters of "<string>".
                if (line.contains("String Descriptor") && at >= 0 && line.size() - at - 6 > needle.size())
                    needle = line.mid(at + 6).trimmed();
            }
        }
        QVERIFY(needle.size() > 3);
        // Confirms that a text was found and the placeholder is not what gets searched for.
        QVERIFY(!needle.startsWith('<'));
    }
    RowTreeView* packets = view("treeView_RawData");
    // Starts from the first packet, so that the first match reached is numbered 1 of the total.
    packets->setCurrentIndex(window->captureSession().packets().index(0, 0));
    QTest::keyClick(focused(), Qt::Key_F, Qt::ControlModifier);
    auto* field = window->findChild<QLineEdit*>("le_find");
    auto* matchBox = window->findChild<QCheckBox*>("cb_match_case");
    QVERIFY(matchBox);
    // The box may be ticked at this point only if the row wants it so; the rows before must have
    // put it back.
    QVERIFY(!matchBox->isChecked() || matchCase);
    if (matchBox->isChecked() != matchCase)
        matchBox->click();
    field->setFocus();
    field->clear();
    QTest::keyClicks(field, needle);
    QTest::keyClick(field, Qt::Key_Return);
    auto* label = window->findChild<QLabel*>("label_find");
    // The label is empty before the search and starts with "Searching" during it, so the result is
    // any other text.
    QTRY_VERIFY(!label->text().isEmpty() && !label->text().startsWith("Searching"));
    // Copied now, because unticking the box below empties the label.
    const QString result = label->text();
    // The box goes back to its default; that empties the results.
    if (matchBox->isChecked()) {
        matchBox->click();
        QVERIFY(label->text().isEmpty());
    }
    if (!found) {
        QCOMPARE(result, QString("No match for \"%1\"").arg(needle));
        return;
    }
    QVERIFY2(result.startsWith("1 of "), qPrintable(result));
    // Leaving out the first letter lets this take both "set configuration" and "Set
    // Configuration"; the hex and string needles have no such transfer to check.
    if (needle.contains("onfiguration")) {
        QModelIndex transfer = view("treeView_transfer")->currentIndex();
        // The selected line may be a transaction inside the transfer; the request's name is looked
        // for on the top line, so climb to it.
        while (transfer.parent().isValid())
            transfer = transfer.parent();
        QVERIFY2(itemtext::itemLine(transfer).contains("Set Configuration"), qPrintable(itemtext::itemLine(transfer)));
    }
}

void TestWorkbench::timeDisplayFormats_data()
{
    // The number is also the ending of the menu action's name, action_time_format_1 to
    // action_time_format_4.
    QTest::addColumn<int>("format");
    QTest::newRow("seconds since the capture start") << 1;
    QTest::newRow("since the previous packet") << 2;
    QTest::newRow("since the previous packet shown, SOF hidden") << 3;
    QTest::newRow("time of day, from the pcap's start") << 4;
}

// The packet and transfers views show their times in the chosen format, the details their
// durations; the choice is remembered.
void TestWorkbench::timeDisplayFormats()
{
    QFETCH(int, format);
    auto* sof = window->findChild<QCheckBox*>("cb_sof");
    // Time of day can only be worked out from a capture that knows when it started, so this format
    // opens the pcap and checks that it has a start time.
    if (format == 4) {
        QVERIFY(window->openFile(BUSLENS_TEST_DATA "/captures/hackrf-connect.pcap"));
        settle();
        QVERIFY(window->captureSession().store().startTime() > 0);
    }
    if (format == 3) {
        sof->click();
        settle();
    }
    // Nanoseconds as seconds with nine decimals: 1500000 becomes "0.001500000 s". The sign is
    // written separately because a value between -1 s and 0 has a whole part of 0, which would
    // lose it.
    auto seconds = [](int64_t ns) {
        return QString("%1%2.%3 s")
            .arg(ns < 0 ? "-" : "")
            .arg(qAbs(ns) / 1000000000)
            .arg(qAbs(ns) % 1000000000, 9, 10, QChar('0'));
    };
    // Through the menu: View > Time Display Format.
    auto* menu = window->findChild<QMenu*>("menu_time_format");
    QVERIFY(menu);
    QAction* choice = window->findChild<QAction*>(QString("action_time_format_%1").arg(format));
    QVERIFY(menu->actions().contains(choice));
    choice->trigger();
    QVERIFY(choice->isChecked());
    // The choice must be in the settings as soon as it is made, not only when the window closes.
    QCOMPARE(QSettings().value("view/timeFormat").toInt(), format);

    const std::shared_ptr<PacketStore> store = window->captureSession().store().current();
    // A row with a packet the filter hides just before it.
    int row = 12;
    // Only for format 3: moves on while the row before holds the packet just before this one in
    // the store. It stops at a gap, where the previous packet shown and the previous packet held
    // differ; without one formats 2 and 3 would give the same time.
    while (format == 3 && firstPacketOf(window->captureSession().packets().index(row - 1, 0)) ==
                              firstPacketOf(window->captureSession().packets().index(row, 0)) - 1)
        ++row;
    const QModelIndex item = window->captureSession().packets().index(row, 0);
    const int p = firstPacketOf(item), before = firstPacketOf(window->captureSession().packets().index(row - 1, 0));
    const int64_t ns = int64_t(store->timestampAt(uint32_t(p)));
    QString expected;
    switch (format) {
    case 1: expected = seconds(ns); break;
    // The packet before in the store, whether or not the view shows it.
    case 2: expected = seconds(ns - int64_t(store->timestampAt(uint32_t(p - 1)))); break;
    case 3:
        QVERIFY(before < p - 1);  // a hidden SOF between them
        // The packet on the row above, which is the previous one the user can see.
        expected = seconds(ns - int64_t(store->timestampAt(uint32_t(before))));
        break;
    case 4: {
        // Wall time in nanoseconds: divided by 1000000 it gives the milliseconds QDateTime takes,
        // and the rest modulo 1000000000 gives the nine digits after the seconds. A rest of
        // 5000000 is written ".005000000".
        const uint64_t wall = window->captureSession().store().startTime() + uint64_t(ns);
        expected = QDateTime::fromMSecsSinceEpoch(qint64(wall / 1000000)).toString("HH:mm:ss") +
                   QString(".%1").arg(wall % 1000000000, 9, 10, QChar('0'));
        break;
    }
    }
    QVERIFY2(itemtext::itemLine(item).contains("Timestamp=" + expected),
             qPrintable(itemtext::itemLine(item) + " / " + expected));
    const QModelIndex transfer = window->captureSession().transfers().index(0, 0);
    QVERIFY2(itemtext::itemLine(transfer).contains(" Transfer= "), qPrintable(itemtext::itemLine(transfer)));
    // Selecting the transfer puts its duration into the details, which follow the chosen format as
    // well.
    click(view("treeView_transfer"), transfer);
    QVERIFY2(detailsText().contains(QRegularExpression("Duration: \\d+\\.\\d{9} s ")), qPrintable(detailsText()));

    // Format 0 is set again because the choice is remembered and would carry over into later
    // tests. It also shows that lines already on view change: the duration now has two decimals
    // and a fitting unit, and the same item no longer gives the time it gave before.
    window->findChild<QAction*>("action_time_format_0")->trigger();
    QVERIFY2(detailsText().contains(QRegularExpression("Duration: \\d+\\.\\d\\d [mun]?s ")), qPrintable(detailsText()));
    QVERIFY(!itemtext::itemLine(item).contains("Timestamp=" + expected));
    if (sof->isChecked()) {
        sof->click();
        settle();
    }
}

// The status texts and the progress stay on one line, the progress text whole.
void TestWorkbench::statusOnOneLine()
{
    auto* status = window->findChild<QLabel*>("label_status");
    // Far too long for the window, so that a label that wrapped would grow to several lines.
    const QString longText = QString("A long status text that goes on and on ").repeated(8);
    window->on_msg_rcv(longText);
    QTRY_COMPARE(status->text(), longText);
    QVERIFY(!status->wordWrap());
    // Two wrapped lines need at least twice the font's height; less than that means a single line.
    QVERIFY(status->height() < 2 * status->fontMetrics().height());
    // The text may be cut on screen, so the whole of it has to be in the tip.
    QCOMPARE(status->toolTip(), longText);
    auto* progress = window->findChild<QProgressBar*>("progress_replay");
    // Numbers of eight digits make a wide text, and a count below the total keeps the bar visible.
    window->showReplayProgress(12345678, 28798880);
    QTRY_VERIFY(progress->isVisible());
    // The bar has just been shown; the layout must run before its width means anything.
    QCoreApplication::processEvents();
    QVERIFY2(
        progress->width() > progress->fontMetrics().horizontalAdvance(progress->text()) + 8,
        qPrintable(
            QString("%1 %2").arg(progress->width()).arg(progress->fontMetrics().horizontalAdvance(progress->text()))));
    QVERIFY(window->statusBar()->height() < 3 * status->fontMetrics().height());
    // When the count reaches the total the work is done and the bar goes away.
    window->showReplayProgress(28798880, 28798880);
    QVERIFY(!progress->isVisible());
}

// A checked filter box shows a mark inside its white indicator, not only the white.
void TestWorkbench::checkedBoxIsTicked()
{
    auto* box = window->findChild<QCheckBox*>("cb_nak");
    // Counts dark, bluish pixels in the leftmost 20 columns, where the indicator is: grey below 75
    // and more blue than red. The limit on the width keeps most of the label's text out of the
    // count.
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
    // Ticking the box would otherwise filter the view. Only its signals are held back; grab()
    // still paints the new state.
    const QSignalBlocker quiet(box);
    box->setChecked(false);
    const int unchecked = darkInIndicator();
    box->setChecked(true);
    const int checked = darkInIndicator();
    // Set back before the check, which leaves the function at once when it fails.
    box->setChecked(false);
    // The margin of 10 pixels asks for a real mark, not a small difference in how the edge is
    // painted.
    QVERIFY2(checked > unchecked + 10, qPrintable(QString("%1 vs %2").arg(checked).arg(unchecked)));
}

// Ctrl+Q closes the window through close(), the path that asks about unsaved packets.
void TestWorkbench::ctrlQQuits()
{
    // init() skips this test, so the window is made active here for the shortcut to reach it.
    QApplication::setActiveWindow(window);
    QTest::keyClick(focused(), Qt::Key_Q, Qt::ControlModifier);
    QTRY_VERIFY(!window->isVisible());
}

// Makes a QApplication, which widgets, the clipboard and dialogs need, and runs the private slots
// in the order declared.
QTEST_MAIN(TestWorkbench)
#include "tst_workbench.moc"
