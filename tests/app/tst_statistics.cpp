// The Statistics window and the Problems dock in the window, through the menu, mouse and keys:
// counted off the window's thread, sorted by a header click, copied, a problem selecting its packet.
#include "busanalysisrunner.h"
#include "capturesession.h"
#include "capturestore.h"
#include "dataparse.h"
#include "interface.h"
#include "mainwindow.h"
#include "messages.h"
#include "modelroles.h"
#include "packetstore.h"
#include "problemsdock.h"
#include "settle.h"
#include "statisticswindow.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTableView>
#include <QTemporaryDir>
#include <QThread>
#include <QTreeView>
#include "rowtreeview.h"
#include <QtTest>

#include "customtreemodel.h"

namespace {

// The window under test, once made.
MainWindow* testWindow = nullptr;

// Removed when the program ends, together with the settings written during the run.
QTemporaryDir settingsDir;
// BUSLENS_TEST_DATA must be a string literal, since it is joined with the next literal at compile
// time.
const QString kData = QStringLiteral(BUSLENS_TEST_DATA "/captures/");

// Waits on testWindow, so initTestCase() has to set that pointer before the first call.
void settle()
{
    testsupport::settle(testWindow);
}

// The column of a table view's model headed name; -1 when none is.
int column(const QAbstractItemModel* model, const QString& name)
{
    for (int c = 0; c < model->columnCount(); ++c)
        if (model->headerData(c, Qt::Horizontal).toString() == name)
            return c;
    return -1;
}

// Reads the rows in the order the view's own model has at this moment, so after a header click the
// list shows the sorted order.
QStringList columnTexts(const QTableView* view, int c)
{
    QStringList out;
    for (int r = 0; r < view->model()->rowCount(); ++r)
        out << view->model()->index(r, c).data().toString();
    return out;
}

}  // namespace

// The tests share one window and run in the order declared. initTestCase() leaves mouse.pcap open,
// and a test that opens or grows another capture opens mouse.pcap again at its end;
// problemSelectsItsPacket() does not, so a test added after it must open the file it needs.
class TestStatistics : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void windowCountsTheCapture();
    void headerClickSorts();
    void copyAsTextAndCsv();
    void followsANewCapture();
    void followsAGrowingCapture();
    void problemSelectsItsPacket();

private:
    StatisticsWindow* openStatistics();
    MainWindow* window = nullptr;
};

void TestStatistics::initTestCase()
{
    testsupport::filterDebugLines(testsupport::DebugLines::GuiThreadOnly);
    // Has to come before the MainWindow is made, so that, where native settings are files, the
    // window reads and writes them in the temporary directory and not among the user's own.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    window = new MainWindow;
    testWindow = window;
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QVERIFY(window->openFile(kData + QStringLiteral("mouse.pcap")));
    settle();
}

void TestStatistics::cleanupTestCase()
{
    window->close();
    delete window;
}

// Goes through the menu action as a user would. It reports failure as a null pointer because
// QVERIFY returns without a value and so cannot stand in a function that returns one.
StatisticsWindow* TestStatistics::openStatistics()
{
    window->findChild<QAction*>("action_statistics")->trigger();
    auto* w = window->findChild<StatisticsWindow*>("window_statistics");
    if (w && !QTest::qWaitForWindowExposed(w))
        return nullptr;
    return w;
}

void TestStatistics::windowCountsTheCapture()
{
    StatisticsWindow* w = openStatistics();
    QVERIFY(w);
    QVERIFY(w->isVisible());
    QTableView* endpoints = w->tableView(QStringLiteral("Endpoints"));
    // The counting runs on another thread, so the rows appear some time after the window does; the
    // long limit leaves room for a slow machine.
    QTRY_COMPARE_WITH_TIMEOUT(endpoints->model()->rowCount(), 3, 30000);
    QCOMPARE(columnTexts(endpoints, 0), (QStringList{"0.0", "4.0", "4.1 IN"}));
    // The counts tshark gives for this capture: 1868 packets on the mouse's interrupt endpoint.
    const int packets = column(endpoints->model(), QStringLiteral("Packets"));
    QCOMPARE(endpoints->model()->index(2, packets).data().toString(), QStringLiteral("1868"));
    // The label counts the whole capture, not the sum of the endpoint rows: 33 + 280 + 1868 is
    // 2181, one less than the label's 2182.
    QTRY_COMPARE(w->findChild<QLabel*>("label_counted")->text(), QStringLiteral("2182 packets counted"));
    QTableView* bus = w->tableView(QStringLiteral("Bus"));
    QVERIFY(columnTexts(bus, 0).contains(QStringLiteral("Frames with errors")));
}

void TestStatistics::headerClickSorts()
{
    StatisticsWindow* w = openStatistics();
    QTableView* endpoints = w->tableView(QStringLiteral("Endpoints"));
    QTRY_COMPARE(endpoints->model()->rowCount(), 3);
    const int packets = column(endpoints->model(), QStringLiteral("Packets"));
    QHeaderView* header = endpoints->horizontalHeader();
    // The middle of the Packets section in the viewport's coordinates, well away from the section
    // edges, where a press would resize the column instead of sorting it.
    const QPoint at(header->sectionViewportPosition(packets) + header->sectionSize(packets) / 2, header->height() / 2);
    // Numbers sort as numbers: 33 < 280 < 1868, which as text would put 1868 first.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QStringList first = columnTexts(endpoints, packets);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QStringList second = columnTexts(endpoints, packets);
    // Which direction the first click gives depends on the header's earlier state. Swapping puts
    // the ascending list first, so the two comparisons together ask for one sort each way without
    // fixing which comes first.
    if (first.first() != QLatin1String("33"))
        std::swap(first, second);
    QCOMPARE(first, (QStringList{"33", "280", "1868"}));
    QCOMPARE(second, (QStringList{"1868", "280", "33"}));
}

void TestStatistics::copyAsTextAndCsv()
{
    StatisticsWindow* w = openStatistics();
    QTableView* endpoints = w->tableView(QStringLiteral("Endpoints"));
    QTRY_COMPARE(endpoints->model()->rowCount(), 3);
    // headerClickSorts() leaves the table sorted by Packets. Sorting by endpoint again makes row 2
    // the "4.1 IN" row that selectRow(2) below relies on.
    endpoints->sortByColumn(0, Qt::AscendingOrder);
    w->findChild<QPushButton*>("pb_copy_csv")->click();
    const QString csv = QApplication::clipboard()->text();
    QVERIFY2(csv.startsWith(QStringLiteral("Endpoint,Type,Packets,ACK,NAK,STALL,NYET,error,none,Completed")),
             qPrintable(csv));
    // One line end for the header and one for each of the three endpoints, the last row included.
    QCOMPARE(csv.count(QStringLiteral("\r\n")), 4);
    w->findChild<QPushButton*>("pb_copy_text")->click();
    const QString text = QApplication::clipboard()->text();
    QVERIFY2(text.startsWith(QStringLiteral("Endpoints\nEndpoint  Type ")), qPrintable(text));
    // The text form pads its columns with blanks, so the run of blanks is part of what is checked.
    QVERIFY2(text.contains(QStringLiteral("\n4.1 IN    interrupt     1868")), qPrintable(text));

    // Ctrl+C copies the selected rows, tab-separated under a header line.
    endpoints->setFocus();
    endpoints->selectRow(2);
    QTest::keyClick(endpoints, Qt::Key_C, Qt::ControlModifier);
    // Empty parts are dropped so that a line end after the last row would not count as a third
    // line.
    const QStringList lines = QApplication::clipboard()->text().split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0].startsWith(QStringLiteral("Endpoint\tType\tPackets\t")));
    QVERIFY2(lines[1].startsWith(QStringLiteral("4.1 IN\tinterrupt\t1868\t")), qPrintable(lines[1]));
}

void TestStatistics::followsANewCapture()
{
    // The window stays open while the capture is replaced, so the new count must reach a window
    // already showing the old one.
    StatisticsWindow* w = openStatistics();
    QVERIFY(window->openFile(kData + QStringLiteral("emf2022-badge.pcap")));
    settle();
    QTableView* bus = w->tableView(QStringLiteral("Bus"));
    QTRY_COMPARE_WITH_TIMEOUT(w->findChild<QLabel*>("label_counted")->text(), QStringLiteral("4406 packets counted"),
                              30000);
    // The first row of the Bus table holds the total, which has to agree with the label.
    QCOMPARE(bus->model()->index(0, 1).data().toString(), QStringLiteral("4406"));
    w->close();
    // The next test starts from the 2182 packets of mouse.pcap.
    QVERIFY(window->openFile(kData + QStringLiteral("mouse.pcap")));
    settle();
}

void TestStatistics::followsAGrowingCapture()
{
    // Packets a capture adds to the held store are counted on the next look, without a new
    // count from the start.
    StatisticsWindow* w = openStatistics();
    auto* label = w->findChild<QLabel*>("label_counted");
    // The first count has to be finished before packets are added; otherwise they could be taken
    // into it and the test would not see the count grow.
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("2182 packets counted"), 30000);
    // The very store the window shows, not a copy, so the appends below are seen by the running
    // count.
    const std::shared_ptr<PacketStore> store = window->captureSession().store().current();
    // A SOF packet: the PID byte, then two bytes whose low 11 bits are the frame number, here
    // (0x01 | 0x08 << 8) & 0x7FF = 1.
    const uint8_t sof[3] = {0xA5, 0x01, 0x08};
    for (int i = 0; i < 3; ++i)
        store->append(sof, 3, 1000000000u + uint64_t(i));
    // 2182 from the file and the 3 appended.
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("2185 packets counted"), 30000);
    QTableView* bus = w->tableView(QStringLiteral("Bus"));
    // Row 0 is the total, so the SOF line is looked for in row 1; its count of 3 shows that the
    // appended packets were sorted by kind, not just added to the sum.
    QCOMPARE(bus->model()->index(1, 0).data().toString(), QStringLiteral("SOF"));
    QCOMPARE(bus->model()->index(1, 1).data().toString(), QStringLiteral("3"));
    w->close();
    // Back to the file as it was.
    QVERIFY(window->openFile(kData + QStringLiteral("mouse.pcap")));
    settle();
}

void TestStatistics::problemSelectsItsPacket()
{
    QVERIFY(window->openFile(kData + QStringLiteral("emf2022-badge.pcap")));
    settle();
    auto* dock = window->findChild<ProblemsDock*>("dock_problems");
    QVERIFY(dock);
    // The dock must start hidden, so that its being visible after the trigger is the action's
    // doing.
    QVERIFY(!dock->isVisible());
    window->findChild<QAction*>("action_problems")->trigger();
    QVERIFY(dock->isVisible());
    QTreeView* tree = dock->view();
    // The groups are top-level rows with their size in the text, filled in some time after the
    // dock opens.
    QTRY_COMPARE_WITH_TIMEOUT(tree->model()->index(0, 0).data().toString(), QStringLiteral("STALL (6)"), 30000);
    QCOMPARE(tree->model()->rowCount(), 2);
    QCOMPARE(tree->model()->index(1, 0).data().toString(), QStringLiteral("Failed transfer (6)"));

    // Open the STALL group and click its second entry: the packet view selects packet 137.
    const QModelIndex stalls = tree->model()->index(0, 0);
    tree->expand(stalls);
    // Row 1 under the group is its second entry; column 1 holds the packet number as shown to the
    // user, counted from 1.
    const QModelIndex second = tree->model()->index(1, 0, stalls);
    QCOMPARE(tree->model()->index(1, 1, stalls).data().toString(), QStringLiteral("137"));
    tree->scrollTo(second);
    // Lets the scroll and any pending layout finish, so that visualRect() gives the place where
    // the entry really is when the click lands.
    QCoreApplication::processEvents();
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, tree->visualRect(second).center());
    auto* packets = window->findChild<RowTreeView*>("treeView_RawData");
    // The model's role counts from 0, so the packet shown as 137 is position 136 here.
    QTRY_COMPARE(packets->currentIndex().data(ModelRole::FirstPacket).toInt(), 136);
    // Down moves to the next problem, and the packet view with it.
    QTest::keyClick(tree, Qt::Key_Down);
    QTRY_COMPARE(packets->currentIndex().data(ModelRole::FirstPacket).toInt(), 141);
}

QTEST_MAIN(TestStatistics)
#include "tst_statistics.moc"
