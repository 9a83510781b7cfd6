// The main window as a user meets it: views, docks, actions, filter bar, auto-scroll, Clear,
// and a picture of the window with a few typical blocks in every view.
#include "capturesession.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "mainwindow.h"
#include "messages.h"
#include "parsetabledelegate.h"
#include "styletabledelegate.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDockWidget>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include "rowtreeview.h"
#include <QWheelEvent>
#include <QWidgetAction>
#include <QThread>
#include <QtTest>

namespace {

// Drives one main window through a whole series of tests: it is built and shown once, emptied
// through its Clear action before each test, and deleted at the end. The tests put rows straight
// into the session's packet, transfer and parse models, with helpers that turn pairs of texts into
// cells, and then read the widgets. QtTest runs the slots in the order they are declared, and
// state such as the Follow setting carries over from one to the next. The test that closes the
// window has to stay last, because others need it visible.
CellRow packetRow(std::initializer_list<std::pair<const char*, const char*>> pairs)
{
    CellRow row;
    // Cells keep the order of the pairs, and later code relies on it when it takes the first few
    // cells of a row by position.
    for (const auto& p : pairs)
        row.append(packetCell(p.first, p.second));
    return row;
}

// The smallest table a model can show, one row of one cell, for tests where only the presence or
// number of rows matters.
CellTable oneCellTable()
{
    return {packetRow({{"Package#000000#f8f8ff", "1"}})};
}

}  // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void titleAndTheme();
    void views_data();
    void views();
    void docks_data();
    void docks();
    void actions_data();
    void actions();
    void menus();
    void iconsCompiledIn();
    void filterBar();
    void filterFieldsTakeEveryAddressAndEndpoint_data();
    void filterFieldsTakeEveryAddressAndEndpoint();
    void statusLine();
    void followOnlyAtTheEnd();
    void clearEmptiesEveryView();
    void screenshot();
    void exitClosesWindow();

private:
    // Kept out of the slots, because QtTest would run a private slot without arguments as a test
    // of its own.
    void tick();

    // Shared by all tests and owned by this class, from initTestCase to cleanupTestCase.
    MainWindow* window = nullptr;
    // This view and the timer below belong to the window, so both pointers are dead once it is
    // deleted.
    RowTreeView* packets = nullptr;
    QTimer* autoScroll = nullptr;
};

void TestMainWindow::initTestCase()
{
    // QtTest's logger reads the current test's name unguarded, so a line from another thread
    // must not meet a change of test: the worker's debug lines are dropped, warnings kept.
    testsupport::filterDebugLines(testsupport::DebugLines::GuiThreadOnly);
    window = new MainWindow;
    window->show();
    qApp->setStyleSheet(applicationStyleSheet());
    QVERIFY(QTest::qWaitForWindowExposed(window));
    packets = window->findChild<RowTreeView*>("treeView_RawData");
    QVERIFY(packets);
    // The timer is looked up by its 100 ms interval among the view's direct children, which leaves
    // out timers deeper in the widget tree. If the view's interval changes, this number must
    // change with it, and a second direct child with the same interval could be picked instead.
    for (QTimer* t : packets->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly))
        if (t->interval() == 100)
            autoScroll = t;
    // A failure in initTestCase makes QtTest skip the tests, so none of them meets a null timer or
    // view.
    QVERIFY(autoScroll);
}

void TestMainWindow::cleanupTestCase()
{
    delete window;
}

void TestMainWindow::init()
{
    // QtTest calls this before each data row too, not just once per test function.
    window->findChild<QAction*>("action_clear")->trigger();
}

// One step of the auto-scroll timer, without waiting for it; like the event loop, it first
// handles what is pending (the view's own delayed layout among it).
void TestMainWindow::tick()
{
    QCoreApplication::processEvents();
    // timeout is a private signal of QTimer and cannot be emitted from here directly, so it is
    // called by name through the meta-object. This works whether or not the timer is running.
    QVERIFY(QMetaObject::invokeMethod(autoScroll, "timeout"));
}

void TestMainWindow::titleAndTheme()
{
    QCOMPARE(window->windowTitle(), QString("Buslens  " BUSLENS_WEB_ADDRESS));
    QCOMPARE(window->height(), 600);
    const QImage shot = window->grab().toImage();
    const QStatusBar* status = window->statusBar();
    // The status bar's geometry is in window coordinates, the same as those of the picture. Its
    // centre shows plain background as long as the status line holds no text.
    QCOMPARE(QColor(shot.pixel(status->geometry().center())), QColor(85, 87, 83));
}

void TestMainWindow::views_data()
{
    QTest::addColumn<QString>("view");
    // Models travel as void*, a type QtTest can store in a column without registering it.
    QTest::addColumn<void*>("model");
    QTest::addColumn<QString>("header");
    QTest::addColumn<bool>("headerShown");
    QTest::addColumn<bool>("parsePainter");

    // The rows can take addresses from the window because QtTest runs initTestCase before it calls
    // a data function.
    QTest::newRow("packets in the centre")
        << "treeView_RawData" << static_cast<void*>(&window->captureSession().packets()) << "Package View" << true
        << false;
    QTest::newRow("transfers in the left dock")
        << "treeView_transfer" << static_cast<void*>(&window->captureSession().transfers()) << "Transfers View" << false
        << false;
    QTest::newRow("details in the right dock")
        << "treeView_parse" << static_cast<void*>(&window->captureSession().parse()) << "Parse View" << false << true;
}

void TestMainWindow::views()
{
    QFETCH(QString, view);
    QFETCH(void*, model);
    QFETCH(QString, header);
    QFETCH(bool, headerShown);
    QFETCH(bool, parsePainter);

    // The parse view's header label is set once at start-up; Clear does not restore it.
    auto* tree = window->findChild<RowTreeView*>(view);
    QVERIFY(tree);
    QVERIFY(model);
    // One side was turned into void* from the view's QAbstractItemModel pointer, the other from
    // the session's own model type. They are equal only while that base class sits at the start of
    // the model object.
    QCOMPARE(static_cast<void*>(tree->model()), model);
    if (view != "treeView_parse")
        QCOMPARE(tree->model()->headerData(0, Qt::Horizontal).toString(), header);
    // The label and its visibility are separate: the transfers model has a header text although
    // its view hides the header.
    QCOMPARE(tree->header()->isVisible(), headerShown);
    QCOMPARE(tree->isVisible(), true);
    QCOMPARE(tree->editTriggers(), QAbstractItemView::NoEditTriggers);
    QVERIFY(tree->rootIsDecorated());
    if (parsePainter)
        QVERIFY(qobject_cast<parseTableDelegate*>(tree->itemDelegate()));
    else
        QVERIFY(qobject_cast<StyleTableDelegate*>(tree->itemDelegate()));
    // A view does not take ownership of its delegate, so having the view as parent is what gets
    // the delegate deleted along with it.
    QCOMPARE(tree->itemDelegate()->parent(), tree);
    if (view == "treeView_RawData") {
        // With uniform heights Qt measures one row and uses the result for all, which keeps long
        // lists quick but requires every row in this view to be equally high.
        QVERIFY(tree->uniformRowHeights());
        QCOMPARE(tree->verticalScrollMode(), QAbstractItemView::ScrollPerPixel);
        QCOMPARE(tree->parentWidget(), window->centralWidget());
    }
}

void TestMainWindow::docks_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("view");
    QTest::addColumn<int>("area");
    QTest::newRow("transfers") << "dock_transfer"
                               << "treeView_transfer" << int(Qt::LeftDockWidgetArea);
    QTest::newRow("parse") << "dock_parse"
                           << "treeView_parse" << int(Qt::RightDockWidgetArea);
}

void TestMainWindow::docks()
{
    QFETCH(QString, title);
    QFETCH(QString, view);
    QFETCH(int, area);

    // Docks are matched by window title, not by object name. The pointer stays null when no title
    // fits, and the check below stops the test before it is used.
    QDockWidget* dock = nullptr;
    for (QDockWidget* d : window->findChildren<QDockWidget*>())
        if (d->windowTitle() == title)
            dock = d;
    QVERIFY(dock);
    QCOMPARE(dock->widget()->objectName(), view);
    QCOMPARE(int(window->dockWidgetArea(dock)), area);
    // The one area where the dock sits is also the only one allowed, so the transfers cannot be
    // dropped on the right or the details on the left.
    QCOMPARE(int(dock->allowedAreas()), area);
    // An exact match: the user may move or float a dock, but has no button to close it.
    QCOMPARE(dock->features(), QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    QVERIFY(!(dock->features() & QDockWidget::DockWidgetClosable));
    QCOMPARE(dock->minimumWidth(), 300);
    QVERIFY(dock->width() >= 300);
}

// The enabled column describes a window in which no trace is running: Start Trace can be used and
// Stop Trace cannot.
void TestMainWindow::actions_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QKeySequence>("shortcut");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("onToolBar");

    QTest::newRow("Open") << "action_open"
                          << "Open" << QKeySequence("Ctrl+O") << true << true;
    QTest::newRow("Save") << "action_save"
                          << "Save" << QKeySequence("Ctrl+S") << true << true;
    QTest::newRow("Start Trace") << "action_start"
                                 << "Start Trace" << QKeySequence("Ctrl+Shift+C") << true << true;
    QTest::newRow("Stop Trace") << "action_stop"
                                << "Stop Trace" << QKeySequence("Ctrl+Shift+P") << false << true;
    // The empty key sequence means no shortcut, which also skips the check for keys at the end of
    // the tool tip.
    QTest::newRow("Clear") << "action_clear"
                           << "Clear" << QKeySequence() << true << true;
    QTest::newRow("Exit") << "actionExit_E"
                          << "Exit" << QKeySequence("Ctrl+Q") << true << false;
}

void TestMainWindow::actions()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QKeySequence, shortcut);
    QFETCH(bool, enabled);
    QFETCH(bool, onToolBar);

    auto* action = window->findChild<QAction*>(name);
    QVERIFY(action);
    QCOMPARE(action->text(), text);
    // The tool tip says what the action does and ends with its keys.
    QVERIFY2(action->toolTip().startsWith(name == "actionExit_E" ? text : text.left(4)), qPrintable(action->toolTip()));
    // The keys are spelled as the platform shows them, so the expected ending is built at run
    // time: "(Ctrl+O)" on Windows or Linux, symbols on macOS.
    if (!shortcut.isEmpty())
        QVERIFY2(action->toolTip().endsWith("(" + shortcut.toString(QKeySequence::NativeText) + ")"),
                 qPrintable(action->toolTip()));
    QCOMPARE(action->shortcut(), shortcut);
    QCOMPARE(action->isEnabled(), enabled);
    // Comparing two truth values checks both directions: Exit has no icon, and the other actions
    // in the table must have one.
    QCOMPARE(action->icon().isNull(), name == "actionExit_E");
    QCOMPARE(window->findChild<QToolBar*>("toolBar")->actions().contains(action), onToolBar);
}

void TestMainWindow::menus()
{
    QMenuBar* bar = window->menuBar();
    QStringList titles;
    for (QAction* a : bar->actions())
        titles << a->text();
    // Alt and the underlined letter open each.
    QCOMPARE(titles, (QStringList{"&FIle", "&Tools", "&View", "&Statistics", "&Help"}));

    // Lists a menu's object names in order. An unnamed entry, such as a plain separator, would
    // appear as an empty string, so it would make the comparisons below fail.
    auto names = [](const QMenu* menu) {
        QStringList out;
        for (QAction* a : menu->actions())
            out << a->objectName();
        return out;
    };
    // These are complete lists in menu order, so adding, removing or moving an action in one of
    // these menus needs the same change here.
    QCOMPARE(names(window->findChild<QMenu*>("menu_F")),
             (QStringList{"action_open", "menu_recent", "action_save", "action_export", "actionExit_E"}));
    QCOMPARE(names(window->findChild<QMenu*>("menu_T")),
             (QStringList{"action_start", "action_stop", "action_clear", "action_back", "action_forward", "action_copy",
                          "action_goto", "action_to_transaction", "action_next_on_endpoint",
                          "action_previous_on_endpoint", "action_next_error", "action_find"}));
    QCOMPARE(names(window->findChild<QMenu*>("menu_statistics")),
             (QStringList{"action_statistics", "action_problems"}));
    QCOMPARE(names(window->findChild<QMenu*>("menuHelp")), QStringList{"action_about"});
}

// The icons come from the program itself, in their normal and disabled forms.
void TestMainWindow::iconsCompiledIn()
{
    for (const char* name : {"Open", "Save", "Start", "Start2", "Stop", "Stop2", "Clear"}) {
        const QImage icon(QString(":/icons/icon/%1.png").arg(name));
        // A missing resource gives a null image; the name is passed along so that a failure says
        // which one.
        QVERIFY2(!icon.isNull(), name);
        QCOMPARE(icon.size(), QSize(100, 100));
    }
    const QIcon start = window->findChild<QAction*>("action_start")->icon();
    const QImage disabled =
        QImage(":/icons/icon/Start2.png").scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Without a disabled picture of its own, Qt would derive a greyed one from the normal icon, so
    // an exact match shows that Start2 is really in use. The formats are made equal first, because
    // images that differ in format do not compare as equal.
    QCOMPARE(start.pixmap(32, QIcon::Disabled).toImage().convertToFormat(disabled.format()), disabled);
}

// Left to right after the capture actions: kinds of token, kinds of handshake, address fields.
void TestMainWindow::filterBar()
{
    QToolBar* bar = window->findChild<QToolBar*>("toolBar");
    QStringList items;
    // The bar is turned into a list of texts so that a single comparison covers contents and
    // order: "|" for a separator, [SOF] for a check box, <Input Addr> for a field, and the object
    // name for a plain action.
    for (QAction* a : bar->actions()) {
        // Tested first, because a tool bar has a widget for a separator too, which would otherwise
        // end up in the branch for plain actions.
        if (a->isSeparator()) {
            items << "|";
        } else if (QWidget* w = bar->widgetForAction(a)) {
            if (auto* box = qobject_cast<QCheckBox*>(w)) {
                QVERIFY(qobject_cast<QWidgetAction*>(a));
                QVERIFY(!box->isChecked());
                items << "[" + box->text() + "]";
            } else if (auto* label = qobject_cast<QLabel*>(w)) {
                items << label->text();
            } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
                QVERIFY(edit->text().isEmpty());
                QCOMPARE(edit->width(), 100);
                items << "<" + edit->placeholderText() + ">";
            } else {
                // A plain action is shown by a tool button, which matches none of the casts above,
                // so the action's own name stands for it.
                items << a->objectName();
            }
        } else {
            items << a->objectName();
        }
    }
    QCOMPARE(items, (QStringList{"action_open",  "action_save",   "|", "action_start",      "action_stop",
                                 "action_clear", "action_follow", "|", "Token Filter:",     "[SOF]",
                                 "[PING]",       "[SPLIT]",       "|", "HandShake Filter:", "[NAK]",
                                 "[STALL]",      "[ERR]",         "|", "Address Filter:",   "<Input Addr>",
                                 "<Input Ep>"}));
    // Both bars must exist under these names but hold nothing.
    for (const char* name : {"toolBar_2", "toolBar_3"})
        QVERIFY(window->findChild<QToolBar*>(name)->actions().isEmpty());

    auto* addr = window->findChild<QLineEdit*>("le_addr");
    const QColor placeholder = addr->palette().color(QPalette::Disabled, QPalette::PlaceholderText);
    QCOMPARE(placeholder, QColor(Qt::white));
}

// Each row gives the keys typed and the text that must remain. A refused key is dropped and the
// text before it stays: "128" passes 1 and 12, then loses the 8 because 128 is above 127. Typing
// goes on after a refusal, so "4x2" ends as 42.
void TestMainWindow::filterFieldsTakeEveryAddressAndEndpoint_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("acceptable");
    QTest::newRow("address 0") << "le_addr"
                               << "0"
                               << "0" << true;
    QTest::newRow("address 127, the top") << "le_addr"
                                          << "127"
                                          << "127" << true;
    QTest::newRow("address 101") << "le_addr"
                                 << "101"
                                 << "101" << true;
    QTest::newRow("address 128 refused") << "le_addr"
                                         << "128"
                                         << "12" << true;
    QTest::newRow("address: a fourth digit refused") << "le_addr"
                                                     << "1000"
                                                     << "100" << true;
    QTest::newRow("address: no sign") << "le_addr"
                                      << "-7"
                                      << "7" << true;
    QTest::newRow("address: digits only") << "le_addr"
                                          << "4x2"
                                          << "42" << true;
    QTest::newRow("endpoint 0") << "le_ep"
                                << "0"
                                << "0" << true;
    QTest::newRow("endpoint 15, the top") << "le_ep"
                                          << "15"
                                          << "15" << true;
    // 1 is accepted, but 16 would be above 15, so the 6 is dropped.
    QTest::newRow("endpoint 16 refused") << "le_ep"
                                         << "16"
                                         << "1" << true;
    QTest::newRow("endpoint 100 refused") << "le_ep"
                                          << "100"
                                          << "10" << true;
}

void TestMainWindow::filterFieldsTakeEveryAddressAndEndpoint()
{
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(bool, acceptable);

    auto* edit = window->findChild<QLineEdit*>(field);
    edit->clear();
    // The keys are sent one at a time, so the field judges each of them as it would for a user.
    // Setting the text from code would go past the validator.
    QTest::keyClicks(edit, typed);
    QCOMPARE(edit->text(), shown);
    QCOMPARE(edit->hasAcceptableInput(), acceptable);
    // The window is shared, so text left here would remain in the filter field for the tests that
    // follow.
    edit->clear();
}

void TestMainWindow::statusLine()
{
    QLabel* status = nullptr;
    status = window->statusBar()->findChild<QLabel*>("label_status");
    QVERIFY(status);
    QVERIFY(status->text().isEmpty());
    // One line, as wide as the bar leaves it.
    QVERIFY(!status->wordWrap());
    // With this policy the layout disregards the label's own width, so a long message cannot push
    // the window wider.
    QCOMPARE(status->sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
}

// The packet view follows new rows, once per tick, only while it is scrolled to its end: the
// wheel up stops it, End resumes it, and the Follow action shows and sets the state.
void TestMainWindow::followOnlyAtTheEnd()
{
    QCOMPARE(autoScroll->timerType(), Qt::CoarseTimer);
    QVERIFY(!autoScroll->isSingleShot());
    // The timer stops itself once a tick finds no new rows, and arriving rows start it again;
    // the ticks below are made by hand.
    autoScroll->stop();
    window->captureSession().packets().appendRowPar("", oneCellTable());
    // Checked right after the append with no event loop in between, so the row itself must start
    // the timer directly.
    QVERIFY(autoScroll->isActive());
    autoScroll->stop();
    QScrollBar* bar = packets->verticalScrollBar();
    auto* follow = window->findChild<QAction*>("action_follow");
    QVERIFY(follow && follow->isCheckable());
    QVERIFY(follow->isChecked());

    auto addRows = [this](int n) {
        for (int i = 0; i < n; ++i)
            window->captureSession().packets().appendRowPar("", oneCellTable());
    };
    addRows(40);
    tick();
    // Guards the next comparison: if the 40 rows fitted in the view, value and maximum would both
    // be 0 and match without any scrolling.
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());

    // The wheel turned up: following stops, and new rows leave the view where it is.
    const QPoint centre = packets->viewport()->rect().center();
    // 120 is one notch of an ordinary wheel, and a positive value scrolls up. The event goes to
    // the viewport, which is where a scroll area receives wheel input.
    QWheelEvent up(centre, packets->viewport()->mapToGlobal(centre), QPoint(), QPoint(0, 120), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(packets->viewport(), &up);
    QVERIFY(bar->value() < bar->maximum());
    QVERIFY(!follow->isChecked());
    const int kept = bar->value();
    addRows(5);
    tick();
    // The five rows make the range longer, but they come in below the visible part, so an
    // unchanged value means an unchanged view.
    QCOMPARE(bar->value(), kept);

    // End goes to the last row and follows again.
    packets->setFocus();
    // No row is current yet, the harder case for End: a plain QTreeView would then go to its first
    // row.
    QVERIFY(!packets->currentIndex().isValid());
    QTest::keyClick(packets, Qt::Key_End);
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(follow->isChecked());
    addRows(5);
    tick();
    QCOMPARE(bar->value(), bar->maximum());

    // The action sets the state too.
    bar->setValue(0);
    // Moving the bar from code switches following off just as the wheel does, so the state depends
    // on the position and not on the kind of input.
    QVERIFY(!follow->isChecked());
    follow->trigger();
    QVERIFY(follow->isChecked());
    // The jump to the end happens on the trigger itself, without a tick.
    QCOMPARE(bar->value(), bar->maximum());

    // The window lives on, so the real timer is set going again for the tests after this one.
    autoScroll->start();
}

void TestMainWindow::clearEmptiesEveryView()
{
    // Every place Clear has to empty gets something first: a packet with a sub-row, a transfer, a
    // parse entry and one byte in the store. Otherwise the zero counts below would hold even if
    // Clear did nothing.
    window->captureSession().packets().appendRowPar("", oneCellTable());
    window->captureSession().packets().appendRowSub("", oneCellTable());
    window->captureSession().transfers().appendRowPar("", oneCellTable());
    window->captureSession().parse().appendRowPar("", oneCellTable());
    const unsigned char ack = 0xD2;
    window->captureSession().store().append(&ack, 1, 1000);

    window->findChild<QAction*>("action_clear")->trigger();

    for (CustomTreeModel* m : {&window->captureSession().packets(), &window->captureSession().transfers(),
                               &window->captureSession().parse()})
        QCOMPARE(m->rowCount(), 0);
    // Clearing takes the rows but must leave the header labels of these two models.
    QCOMPARE(window->captureSession().packets().headerData(0, Qt::Horizontal).toString(), QString("Package View"));
    QCOMPARE(window->captureSession().transfers().headerData(0, Qt::Horizontal).toString(), QString("Transfers View"));
    QVERIFY(packets->header()->isVisible());
    QCOMPARE(int(window->captureSession().store().size()), 0);

    // The tree starts again from a new top-level row.
    QTest::ignoreMessage(QtDebugMsg, ">>>rootItem is null");
    window->captureSession().packets().appendRowSub("", oneCellTable());
    // With no top-level row to go under, the sub-row is not added at all.
    QCOMPARE(window->captureSession().packets().rowCount(), 0);
}

// Writes mainwindow.png beside the test: a SETUP request, an IN transaction with its packets,
// and the decoded request, as the worker would send them.
void TestMainWindow::screenshot()
{
    // parseValue holds a packet's decoded fields; it is shown below the packet and used again in
    // the transfers view.
    struct Packet {
        const char *number, *time, *kind, *name, *raw;
        CellRow parseValue;
    };
    // Two transactions of three packets each, in the order token, data, handshake. The loops below
    // count on this grouping when they index with 3 * t + k.
    const Packet trace[] = {
        {"1", "0.00 ns", "Token#daa520", "SETUP", "2D 00 10",
         packetRow({{"SETUP#daa520", "2d"}, {"ADDR", "0"}, {"POINT#a9a9a9", "0"}, {"CRC5", "02"}})},
        {"2", "1.23 us", "Data#ba55d3", "DATA0", "C3 80 06 00 01 00 00 40 00 DD 94",
         packetRow(
             {{"DATA0#000000#caebd8", "c3"}, {"DATA (8 tytes)#ba55d3", "80 06 00 01 00 00 40 00"}, {"CRC16", "94dd"}})},
        {"3", "2.58 us", "HandShake#3cb371", "ACK", "D2", packetRow({{"ACK#3cb371", "d2"}})},
        {"4", "11.07 us", "Token#daa520", "IN", "69 00 10",
         packetRow({{"IN#daa520", "69"}, {"ADDR", "0"}, {"POINT#a9a9a9", "0"}, {"CRC5", "02"}})},
        {"5", "12.40 us", "Data#ba55d3", "DATA1", "4B 12 01 00 02 00 00 00 40 F0 6E",
         packetRow({{"DATA1#5f9ea0", "4b"}, {"DATA (8 tytes)#ba55d3", "12 01 00 02 00 00 00 40"}, {"CRC16", "6ef0"}})},
        {"6", "13.71 us", "HandShake#3cb371", "ACK", "D2", packetRow({{"ACK#3cb371", "d2"}})},
    };
    // Runs parallel to trace, one entry for each packet, so the two must stay equal in length and
    // order.
    const char* types[] = {"Token", "Data", "HandShake", "Token", "Data", "HandShake"};
    int i = 0;
    for (const Packet& p : trace) {
        window->captureSession().packets().appendRowPar(
            "", {packetRow({{"Package#000000#f8f8ff", p.number}, {"Timestamp#228b22", p.time}}),
                 packetRow({{p.kind, p.name}, {"Raw#000000#caebd8", p.raw}})});
        // The sub-row has to follow its own packet's append directly, so that it lands under that
        // packet and not under a later one.
        window->captureSession().packets().appendRowSub("", {packetRow({{"Type#5f9ea0", types[i++]}}), p.parseValue});
    }

    // Also one entry for each packet: those sent by the host (1, 2, 4 and 6) share one arrow,
    // those sent by the device (3 and 5) have the other.
    const char* arrows[] = {"\xe2\x86\x93", "\xe2\x86\x93", "\xe2\x86\x91",
                            "\xe2\x86\x93", "\xe2\x86\x91", "\xe2\x86\x93"};
    // t = 0 takes trace[0] to trace[2], the SETUP transaction; t = 1 takes trace[3] to trace[5],
    // the IN transaction.
    for (int t = 0; t < 2; ++t) {
        const bool setup = t == 0;
        window->captureSession().transfers().appendRowPar(
            "", {packetRow({{setup ? "SETUP Transaction#48d1cc" : "IN Transaction#48d1cc",
                             setup ? " 0.00 ns   " : " 11.07 us   "}})});
        for (int k = 0; k < 3; ++k) {
            const Packet& p = trace[3 * t + k];
            window->captureSession().transfers().appendRowSub(
                "",
                {packetRow({{"Package#000000#f8f8ff", p.number}, {"Dir#228b22", arrows[3 * t + k]}}), p.parseValue});
        }
        window->captureSession().transfers().appendRowParInfo(
            packetRow({{"packages#000000#f8f8ff", setup ? "1 ~ 3" : "4 ~ 6"}}));
        // The summary leaves out the checksums: the first three token cells drop CRC5 and the
        // first two data cells drop CRC16. With ACK and State added, that makes 3 + 2 + 2 = 7
        // cells.
        CellRow summary = trace[3 * t].parseValue.mid(0, 3);
        summary += trace[3 * t + 1].parseValue.mid(0, 2);
        summary += packetRow({{"ACK#3cb371", "d2"}, {"State#3cb371", "Success"}});
        window->captureSession().transfers().appendRowParItem(summary);
    }

    // These values are the eight data bytes of packet 2, 80 06 00 01 00 00 40 00, with two-byte
    // fields stored low byte first: 00 01 is wValue 0x0100, and 40 00 is wLength 0x0040, or 64.
    // Change one and the other has to follow, or the picture contradicts itself.
    window->captureSession().parse().appendRowPar(
        "", parseCells("Standard Requst#000000#caebd8",
                       {{"Field#FFFFFF#a9a9a9", "Value#FFFFFF#5f9ea0", "Description#FFFFFF#7868ee"},
                        {"bmRequest", "0x80", ""},
                        {"     Recipient", "0x00", "Device"},
                        {"     Type", "0x00", "Standard"},
                        {"     Direction", "0x01", "Device To Host"},
                        {"bRequest", "0x06", "Get Descriptor"},
                        {"wValue", "0x0100", ""},
                        {"     index", "0x00", ""},
                        {"     type", "0x01", "Device Descriptor"},
                        {"wIndex", "0x0000", ""},
                        {"wLength", "64", ""}}));

    // Sub-rows are hidden until their parents are expanded, and the picture is meant to show them.
    packets->expandAll();
    window->findChild<RowTreeView*>("treeView_transfer")->expandAll();
    // Called by name through the meta-object, so the slot need not be public.
    QMetaObject::invokeMethod(window, "on_msg_rcv", Q_ARG(QString, "parsePackage: 6"));
    // Also ends following, as leaving the end of the list does, so a timer tick during the wait
    // below does not scroll the first packets out of the picture.
    packets->scrollToTop();
    // Runs the event loop for a moment so that pending layout and painting are done before the
    // picture is taken.
    QTest::qWait(50);

    const QString path = QCoreApplication::applicationDirPath() + "/mainwindow.png";
    QVERIFY(window->grab().save(path));
    QVERIFY(QFileInfo(path).size() > 0);
}

// Our choice for the unbound Exit entry: it closes the window.
void TestMainWindow::exitClosesWindow()
{
    // Closing may only hide the window. It is still read on the next line and deleted in
    // cleanupTestCase, so a window that deleted itself on close would leave a dangling pointer.
    window->findChild<QAction*>("actionExit_E")->trigger();
    QVERIFY(!window->isVisible());
}

// Supplies main with a QApplication, which the widgets need. The moc output is included after it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
