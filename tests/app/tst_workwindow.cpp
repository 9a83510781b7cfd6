// Working in the window with a real capture, through keys and mouse: the Packet Details dock,
// linked views with Back and Forward, Copy, the context menu, Go to and the find bar.
#include "capturesession.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "mainwindow.h"
#include "messages.h"
#include "modelroles.h"
#include "packetdetails.h"
#include "packetstore.h"
#include "settle.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDockWidget>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include "rowtreeview.h"
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "interface.h"
#include "itemtext.h"

#include <QScrollBar>

namespace {

QTemporaryDir settingsDir;

QString itemLineOf(const QModelIndex& index)
{
    return itemtext::itemLine(index);
}

// Every packet of this capture is decoded, so the views hold each one.
const QString kMouse = QStringLiteral(BUSLENS_TEST_DATA "/captures/hackrf-connect.zemta");

void settle(MainWindow* window)
{
    testsupport::settle(window);
}

// Answers the next Go to dialog with a number.
void answerGoTo(int number)
{
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, number] {
        auto* d = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (!d)
            return;
        timer->deleteLater();
        timer->stop();
        d->setIntValue(number);
        d->accept();
    });
    timer->start(5);
}

}  // namespace

class TestWorkWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void openStartsAtTheFirstPacket();
    void detailsOfAPacket();
    void detailsOfATransaction();
    void linkedViewsWithBackAndForward();
    void copyPrintsTheDumpLines();
    void contextMenu();
    void goTo_data();
    void goTo();
    void find_data();
    void find();
    void findCanBeCancelled();
    void screenshot();

private:
    RowTreeView* view(const char* name) { return window->findChild<RowTreeView*>(name); }
    QString detailsText() { return window->findChild<QPlainTextEdit*>("text_details")->toPlainText(); }
    void click(RowTreeView* tree, const QModelIndex& index, Qt::MouseButton button = Qt::LeftButton);
    // Keys go where the user's would: to the widget with the focus.
    QWidget* focused() { return QApplication::focusWidget() ? QApplication::focusWidget() : window; }
    QString status() { return window->statusBar()->findChild<QLabel*>()->text(); }

    MainWindow* window = nullptr;
    QStringList dumpLines;
};

void TestWorkWindow::initTestCase()
{
    // QtTest's logger reads the current test's name unguarded, so a line from another thread
    // must not meet a change of test: the worker's debug lines are dropped, warnings kept.
    testsupport::filterDebugLines(testsupport::DebugLines::GuiThreadOnly);
    // Settings of their own: the same test may run at the same time from another build.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    window = new MainWindow;
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // The window's shortcuts reach it only while it is the active window.
    QApplication::setActiveWindow(window);
    QVERIFY(QTest::qWaitForWindowActive(window));

    QProcess dump;
    dump.start(BUSLENS_BIN_DIR "/buslens-dump", {kMouse});
    QVERIFY(dump.waitForFinished(60000));
    QCOMPARE(dump.exitCode(), 0);
    dumpLines = QString::fromUtf8(dump.readAllStandardOutput()).split('\n');
}

void TestWorkWindow::cleanupTestCase()
{
    // Closing ends the worker thread, which would otherwise outlive the test's statics.
    window->close();
    delete window;
}

void TestWorkWindow::init()
{
    QVERIFY(window->openFile(kMouse));
    settle(window);
    // A closed dialog leaves no window active on this platform.
    QApplication::setActiveWindow(window);
    view("treeView_RawData")->setFocus();
}

void TestWorkWindow::click(RowTreeView* tree, const QModelIndex& index, Qt::MouseButton button)
{
    tree->scrollTo(index);
    QCoreApplication::processEvents();
    const QRect r = tree->visualRect(index);
    QVERIFY(r.isValid());
    QTest::mouseClick(tree->viewport(), button, Qt::NoModifier, r.center());
}

void TestWorkWindow::openStartsAtTheFirstPacket()
{
    RowTreeView* packets = view("treeView_RawData");
    QCOMPARE(packets->currentIndex(), window->captureSession().packets().index(0, 0));
    QVERIFY(!window->findChild<QAction*>("action_follow")->isChecked());
    QCOMPARE(packets->verticalScrollBar()->value(), 0);
}

void TestWorkWindow::detailsOfAPacket()
{
    auto* dock = window->findChild<QDockWidget*>("dock_details");
    QVERIFY(dock);
    QCOMPARE(dock->windowTitle(), QString("Packet Details"));
    QCOMPARE(window->dockWidgetArea(dock), Qt::RightDockWidgetArea);
    QVERIFY(dock->features() & QDockWidget::DockWidgetMovable);
    QVERIFY(dock->features() & QDockWidget::DockWidgetFloatable);

    // The first DATA0 packet of the capture: the GET_DESCRIPTOR request's eight bytes.
    RowTreeView* packets = view("treeView_RawData");
    int row = 0;
    while (!itemLineOf(window->captureSession().packets().index(row, 0)).contains("Data=DATA0"))
        ++row;
    click(packets, window->captureSession().packets().index(row, 0));
    const QString text = detailsText();
    const int position = firstPacketOf(window->captureSession().packets().index(row, 0));
    QVERIFY2(text.startsWith(QString("Packet %1\n").arg(position + 1)), qPrintable(text));
    QVERIFY2(text.contains(QRegularExpression("Time: \\d+ ns since the capture start, \\+\\d+ ns since packet")),
             qPrintable(text));
    for (const char* line : {"PID: DATA0 (0xc3)", "Length: 11 bytes", "Data PID: DATA0", "CRC: good",
                             "Payload: 8 bytes", "0000  80 06 00 01 00 00 40 00 ", " ......@."})
        QVERIFY2(text.contains(line), qPrintable(text + "\n-- lacks: " + line));
    auto* edit = window->findChild<QPlainTextEdit*>("text_details");
    // The dump's columns line up: every glyph as wide as the others (fontconfig does not call
    // every such font fixed-pitch).
    const QFontMetrics metrics(edit->font());
    for (const QChar c : QString("iW.m_ |@a"))
        QCOMPARE(metrics.horizontalAdvance(c), metrics.horizontalAdvance('0'));
    // The text is the user's to select and copy: Ctrl+C there copies it, not the view's items.
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), text);
}

void TestWorkWindow::detailsOfATransaction()
{
    RowTreeView* transfers = view("treeView_transfer");
    const QModelIndex transfer = window->captureSession().transfers().index(0, 0);
    click(transfers, transfer);
    QString text = detailsText();
    QVERIFY2(text.startsWith("CTRL Transfer\n"), qPrintable(text));
    QVERIFY2(text.contains("Result: Success"), qPrintable(text));
    QVERIFY2(text.contains("Payload: 26 bytes"), qPrintable(text));  // 8 of SETUP, 18 of the descriptor
    QVERIFY2(text.contains(QRegularExpression("Duration: \\d+\\.\\d\\d [mun]?s \\(from \\d+ ns\\)")), qPrintable(text));

    transfers->expand(transfer);
    click(transfers, window->captureSession().transfers().index(0, 0, transfer));
    text = detailsText();
    QVERIFY2(text.startsWith("SETUP Transaction\n"), qPrintable(text));
    QVERIFY2(text.contains("Payload: 8 bytes"), qPrintable(text));
    QVERIFY2(text.contains(QRegularExpression("Packets: (\\d+) to (\\d+) \\(3 shown here\\)")), qPrintable(text));
}

void TestWorkWindow::linkedViewsWithBackAndForward()
{
    RowTreeView* packets = view("treeView_RawData");
    RowTreeView* transfers = view("treeView_transfer");
    const QModelIndex second = window->captureSession().transfers().index(1, 0);
    const QModelIndex first = window->captureSession().transfers().index(0, 0);
    click(transfers, first);
    QCOMPARE(firstPacketOf(packets->currentIndex()), firstPacketOf(first));
    click(transfers, second);
    QCOMPARE(firstPacketOf(packets->currentIndex()), firstPacketOf(second));
    QVERIFY(firstPacketOf(second) > firstPacketOf(first));

    // Enter on a transfer row takes the focus to its first packet.
    transfers->setFocus();
    transfers->setCurrentIndex(first);
    QTest::keyClick(transfers, Qt::Key_Return);
    QVERIFY(packets->hasFocus());
    QCOMPARE(firstPacketOf(packets->currentIndex()), firstPacketOf(first));

    click(transfers, second);
    QTest::keyClick(focused(), Qt::Key_Left, Qt::AltModifier);
    QCOMPARE(transfers->currentIndex(), first);
    QCOMPARE(firstPacketOf(packets->currentIndex()), firstPacketOf(first));
    QTest::keyClick(focused(), Qt::Key_Right, Qt::AltModifier);
    QCOMPARE(transfers->currentIndex(), second);
    QVERIFY(!window->findChild<QAction*>("action_forward")->isEnabled());

    // A request in the parse view leads to its SETUP packet.
    RowTreeView* parse = view("treeView_parse");
    const QModelIndex request = window->captureSession().parse().index(0, 0);
    click(parse, request);
    QVERIFY(firstPacketOf(request) >= 0);
    QCOMPARE(firstPacketOf(packets->currentIndex()), firstPacketOf(request));
    QVERIFY(itemLineOf(packets->currentIndex()).contains("Token=SETUP"));

    // A packet's field line shows its packet.
    packets->expand(packets->currentIndex());
    click(packets, window->captureSession().packets().index(0, 0, packets->currentIndex()));
    QVERIFY2(detailsText().contains("PID: SETUP (0x2d)"), qPrintable(detailsText()));
}

// Ctrl+C copies the lines buslens-dump prints for the selected items, children indented.
void TestWorkWindow::copyPrintsTheDumpLines()
{
    QApplication::clipboard()->clear();
    RowTreeView* transfers = view("treeView_transfer");
    click(transfers, window->captureSession().transfers().index(0, 0));
    QTest::keyClick(transfers, Qt::Key_C, Qt::ControlModifier);
    const QStringList copied = QApplication::clipboard()->text().split('\n', Qt::SkipEmptyParts);
    QVERIFY(copied.size() > 3);
    // In the dump the same lines stand two blanks deeper, under "Transfers View".
    const int at = dumpLines.indexOf("Transfers View");
    QVERIFY(at >= 0);
    for (int i = 0; i < copied.size(); ++i)
        QCOMPARE(dumpLines.value(at + 1 + i), "  " + copied[i]);
}

void TestWorkWindow::contextMenu()
{
    RowTreeView* packets = view("treeView_RawData");
    int row = 0;
    while (!itemLineOf(window->captureSession().packets().index(row, 0)).contains("Data=DATA0"))
        ++row;
    const QModelIndex data = window->captureSession().packets().index(row, 0);
    packets->scrollTo(data);
    QCoreApplication::processEvents();
    const QPoint at = packets->visualRect(data).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, packets->viewport()->mapToGlobal(at));
    QApplication::sendEvent(packets->viewport(), &event);
    auto* menu = window->findChild<QMenu*>("viewMenu");
    QVERIFY(menu);
    QTRY_VERIFY(menu->isVisible());
    QStringList texts;
    for (QAction* a : menu->actions())
        texts << a->text().section(" (", 0, 0);
    QCOMPARE(texts, (QStringList{"Copy", "Copy payload as hex", "Go to first packet", "Show only this device",
                                 "Show only this endpoint"}));

    menu->findChild<QAction*>("menu_payload")->trigger();
    menu->hide();
    QCOMPARE(QApplication::clipboard()->text(), QString("80 06 00 01 00 00 40 00"));

    QApplication::sendEvent(packets->viewport(), &event);
    QTRY_VERIFY(menu->isVisible());
    menu->findChild<QAction*>("menu_endpoint")->trigger();
    menu->hide();
    settle(window);
    QCOMPARE(window->findChild<QLineEdit*>("le_addr")->text(), QString("0"));
    QCOMPARE(window->findChild<QLineEdit*>("le_ep")->text(), QString("0"));
    QVERIFY(window->captureSession().packets().rowCount() > 0);
    window->findChild<QLineEdit*>("le_addr")->clear();
    window->findChild<QLineEdit*>("le_ep")->clear();
    settle(window);
}

void TestWorkWindow::goTo_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<bool>("found");
    QTest::newRow("packet 10") << 10 << true;
    QTest::newRow("the last packet") << -1 << true;
    QTest::newRow("a number past the end") << 1000000 << false;
    QTest::newRow("an SOF the filter hides") << -2 << true;
}

void TestWorkWindow::goTo()
{
    QFETCH(int, number);
    QFETCH(bool, found);
    const int held = int(window->captureSession().store().size());
    auto* sof = window->findChild<QCheckBox*>("cb_sof");
    if (number == -1)
        number = held;
    if (number == -2) {
        // The first SOF of the capture, hidden by the SOF box.
        const std::shared_ptr<PacketStore> store = window->captureSession().store().current();
        uint32_t i = 0;
        while (store->at(i).length == 0 || store->at(i).bytes[0] != 0xA5)
            ++i;
        number = int(i) + 1;
        sof->click();
        settle(window);
    }
    RowTreeView* packets = view("treeView_RawData");
    const QModelIndex before = packets->currentIndex();
    answerGoTo(number);
    QTest::keyClick(focused(), Qt::Key_G, Qt::ControlModifier);
    if (found) {
        // The packet itself, or the next one the decoder shows.
        const int shown = firstPacketOf(packets->currentIndex());
        QVERIFY2(shown >= number - 1, qPrintable(QString::number(shown)));
        QVERIFY(firstPacketOf(window->captureSession().packets().index(packets->currentIndex().row() - 1, 0)) <
                number - 1);
        if (sof->isChecked()) {
            QVERIFY(shown > number - 1);
            QTRY_COMPARE(status(), QString("Packet %1 is hidden by the filters; packet %2 is the next one shown")
                                       .arg(number)
                                       .arg(shown + 1));
            sof->click();
            settle(window);
        }
    } else {
        QCOMPARE(packets->currentIndex(), before);
        QTRY_COMPARE(status(), QString("No packet %1: the capture holds %2 packets").arg(number).arg(held));
    }
}

void TestWorkWindow::find_data()
{
    QTest::addColumn<QString>("needle");
    QTest::addColumn<bool>("found");
    QTest::newRow("hex bytes as typed") << "8006000100004000" << true;
    QTest::newRow("text") << "DATA1" << true;
    QTest::newRow("no match") << "no such text" << false;
    QTest::newRow("only in packets the SOF filter hides") << "SOF" << false;
}

void TestWorkWindow::find()
{
    QFETCH(QString, needle);
    QFETCH(bool, found);
    auto* sof = window->findChild<QCheckBox*>("cb_sof");
    const bool hideSof = needle == "SOF";
    if (hideSof) {
        sof->click();
        settle(window);
    }
    RowTreeView* packets = view("treeView_RawData");
    packets->setCurrentIndex(window->captureSession().packets().index(0, 0));
    QTest::keyClick(focused(), Qt::Key_F, Qt::ControlModifier);
    auto* bar = window->findChild<QToolBar*>("findBar");
    QVERIFY(bar->isVisible());
    auto* field = window->findChild<QLineEdit*>("le_find");
    QVERIFY(field->hasFocus());
    field->clear();
    QTest::keyClicks(field, needle);
    QTest::keyClick(field, Qt::Key_Return);
    auto* label = window->findChild<QLabel*>("label_find");
    QTRY_VERIFY(!label->text().startsWith("Searching"));
    if (!found) {
        QCOMPARE(label->text(), QString("No match for \"%1\"").arg(needle));
        if (hideSof) {
            sof->click();
            settle(window);
        }
        return;
    }
    const QRegularExpressionMatch m = QRegularExpression("^1 of (\\d+)$").match(label->text());
    QVERIFY2(m.hasMatch(), qPrintable(label->text()));
    const int count = m.captured(1).toInt();
    const QModelIndex first = packets->currentIndex();
    QVERIFY(first.row() > 0);
    if (count > 1) {
        QTest::keyClick(focused(), Qt::Key_F3);
        QCOMPARE(label->text(), QString("2 of %1").arg(count));
        QVERIFY(packets->currentIndex().row() > first.row());
    }
    QTest::keyClick(focused(), Qt::Key_F3, Qt::ShiftModifier);
    if (count > 1)
        QCOMPARE(label->text(), QString("1 of %1").arg(count));
    QCOMPARE(packets->currentIndex(), first);
}

// A search over a long capture runs beside the window, which keeps answering, and stops on
// Cancel.
void TestWorkWindow::findCanBeCancelled()
{
    auto* field = window->findChild<QLineEdit*>("le_find");
    auto* label = window->findChild<QLabel*>("label_find");
    {
        // The search's threads wait for the records while they are held here; meanwhile the
        // window's thread goes on turning its event loop.
        const FeedGate::Write held(window->captureSession().packets().feed()->gate);
        int ticks = 0;
        QTimer tick;
        connect(&tick, &QTimer::timeout, [&ticks] { ++ticks; });
        tick.start(1);
        QTest::keyClick(focused(), Qt::Key_F, Qt::ControlModifier);
        field->clear();
        QTest::keyClicks(field, "Get Descriptor");
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(label->text(), QString("Searching..."));
        QTRY_VERIFY(ticks >= 5);
        QCOMPARE(label->text(), QString("Searching..."));
        window->findChild<QAction*>("action_find_cancel")->trigger();
    }
    QTRY_COMPARE(label->text(), QString("Search cancelled"));

    UsbPacket sof;
    sof.bytes = {0xA5, 0xDE, 0x1E};
    sof.length = 3;
    std::vector<UsbPacket> many(4000000, sof);
    window->captureSession().store().swap(many);
    QTest::keyClick(focused(), Qt::Key_F, Qt::ControlModifier);
    field->clear();
    QTest::keyClicks(field, "no such text");
    QTest::keyClick(field, Qt::Key_Return);
    QCOMPARE(label->text(), QString("Searching..."));
    QTRY_VERIFY(window->findChild<QProgressBar*>("findProgress")->isVisible());
    // The window goes on handling events while the search runs.
    QTest::qWait(20);
    QCOMPARE(label->text(), QString("Searching..."));
    window->findChild<QAction*>("action_find_cancel")->trigger();
    QTRY_COMPARE(label->text(), QString("Search cancelled"));
    QTRY_VERIFY(!window->findChild<QProgressBar*>("findProgress")->isVisible());

    // A capture opened while the search runs makes its finds meaningless: it says so.
    QTest::keyClick(field, Qt::Key_Return);
    QCOMPARE(label->text(), QString("Searching..."));
    QVERIFY(window->openFile(kMouse));
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QString("The capture changed during the search; search again"), 30000);
    settle(window);
}

// Writes workwindow.png beside the test: a real capture with a found packet selected and the
// Packet Details dock showing it (docs/screenshot.png is a copy).
void TestWorkWindow::screenshot()
{
    window->resize(1600, 900);
    auto* dock = window->findChild<QDockWidget*>("dock_details");
    window->resizeDocks({dock}, {460}, Qt::Horizontal);
    RowTreeView* transfers = view("treeView_transfer");
    transfers->expand(window->captureSession().transfers().index(0, 0));
    QTest::keyClick(focused(), Qt::Key_F, Qt::ControlModifier);
    auto* field = window->findChild<QLineEdit*>("le_find");
    field->clear();
    QTest::keyClicks(field, "80 06 00 02");
    QTest::keyClick(field, Qt::Key_Return);
    auto* label = window->findChild<QLabel*>("label_find");
    QTRY_VERIFY(label->text().contains(" of "));
    RowTreeView* packets = view("treeView_RawData");
    packets->expand(packets->currentIndex());
    QVERIFY(detailsText().startsWith("Packet "));
    QTest::qWait(50);
    const QString path = QCoreApplication::applicationDirPath() + "/workwindow.png";
    QVERIFY(window->grab().save(path));
}

QTEST_MAIN(TestWorkWindow)
#include "tst_workwindow.moc"
