// The find bar on its own window over a small store: Ctrl+F, Enter, Shift+Enter and F3 along
// the matches, matches the packet view does not show passed over, matches in the transfers
// view's lines, Match case, Escape, and a search whose capture changed or that was cancelled.
#include "findbar.h"

#include "modelroles.h"
#include "packetstore.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QStandardItemModel>
#include "rowtreeview.h"
#include <QtTest>

namespace {

enum : uint8_t { ACK = 0xD2, NAK = 0x5A };

// NAK handshakes at positions 1, 3 and 5, ACK handshakes elsewhere.
std::shared_ptr<PacketStore> handshakes()
{
    auto store = std::make_shared<PacketStore>();
    uint64_t t = 1000;
    for (uint8_t pid : {ACK, NAK, ACK, NAK, ACK, NAK, ACK}) {
        const uint8_t byte = pid;
        store->append(&byte, 1, t += 1000);
    }
    return store;
}

QStandardItem* itemFor(int firstPacket, const QString& error = QString())
{
    auto* item = new QStandardItem;
    item->setData(firstPacket, ModelRole::FirstPacket);
    if (!error.isEmpty())
        item->setData(error, ModelRole::Error);
    return item;
}

}  // namespace

class TestFindBar : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void stepsAlongTheShownMatches();
    void findsTheTransfersLines();
    void matchCaseAndNoMatch();
    void escapeHidesTheBar();
    void changedOrCancelledSearchKeepsNoMatches_data();
    void changedOrCancelledSearchKeepsNoMatches();

private:
    QString label() const { return window->findChild<QLabel*>("label_find")->text(); }
    QLineEdit* field() const { return window->findChild<QLineEdit*>("le_find"); }
    int currentPacket() const
    {
        const QModelIndex at = packets->currentIndex();
        return at.isValid() ? at.data(ModelRole::FirstPacket).toInt() : -1;
    }
    // Types needle into the field (after Ctrl+F) and waits for the search's answer.
    void find(const QString& needle);
    void waitForAnswer() { QTRY_VERIFY(!label().isEmpty() && label() != QStringLiteral("Searching...")); }

    QMainWindow* window = nullptr;
    RowTreeView* packets = nullptr;
    QStandardItemModel* packetModel = nullptr;
    QStandardItemModel* transfers = nullptr;
    QStandardItemModel* parse = nullptr;
    FindBar* bar = nullptr;
    std::shared_ptr<PacketStore> store;
};

void TestFindBar::init()
{
    store = handshakes();
    window = new QMainWindow;
    packetModel = new QStandardItemModel(window);
    // The filters hide packet 3.
    for (int position : {0, 1, 2, 4, 5, 6})
        packetModel->appendRow(itemFor(position));
    transfers = new QStandardItemModel(window);
    transfers->appendRow(itemFor(6, QStringLiteral("a marker of the last transfer")));
    parse = new QStandardItemModel(window);
    packets = new RowTreeView(window);
    packets->setModel(packetModel);
    window->setCentralWidget(packets);
    bar = new FindBar(
        packets, transfers, parse, [this] { return store; }, window);
    window->addToolBar(bar);
    bar->hide();
    window->addAction(bar->findAction());
    // Wide enough for the whole bar: nothing of it in the extension menu.
    window->resize(1200, 400);
    window->show();
    QApplication::setActiveWindow(window);
    QVERIFY(QTest::qWaitForWindowActive(window));
    packets->setFocus();
}

void TestFindBar::cleanup()
{
    delete window;
    window = nullptr;
}

void TestFindBar::find(const QString& needle)
{
    QTest::keySequence(QApplication::focusWidget(), QKeySequence::Find);
    QVERIFY(bar->isVisible());
    QVERIFY(field()->hasFocus());
    QTest::keyClick(field(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(field(), needle);
    QTest::keyClick(field(), Qt::Key_Return);
    waitForAnswer();
}

void TestFindBar::stepsAlongTheShownMatches()
{
    find(QStringLiteral("NAK"));
    // Packet 3 matches too, but the packet view does not show it: two matches.
    QCOMPARE(label(), QStringLiteral("1 of 2"));
    QCOMPARE(currentPacket(), 1);
    QTest::keyClick(field(), Qt::Key_Return);
    QCOMPARE(label(), QStringLiteral("2 of 2"));
    QCOMPARE(currentPacket(), 5);
    QTest::keyClick(field(), Qt::Key_Return);
    QCOMPARE(label(), QStringLiteral("1 of 2"));  // round to the first
    QTest::keyClick(field(), Qt::Key_Return, Qt::ShiftModifier);
    QCOMPARE(currentPacket(), 5);
    QTest::keyClick(field(), Qt::Key_F3, Qt::ShiftModifier);
    QCOMPARE(currentPacket(), 1);
    QTest::keyClick(field(), Qt::Key_F3);
    QCOMPARE(currentPacket(), 5);

    // A new search starts after the packet the user is on; backwards, before it.
    packets->setCurrentIndex(packetModel->index(2, 0));  // packet 2
    QTest::keyClick(field(), Qt::Key_Backspace);
    QTest::keyClicks(field(), QStringLiteral("K"));
    QTest::keyClick(field(), Qt::Key_Return, Qt::ShiftModifier);
    waitForAnswer();
    QCOMPARE(currentPacket(), 1);
}

void TestFindBar::findsTheTransfersLines()
{
    // A transfer's line stands for its first packet.
    find(QStringLiteral("marker"));
    QCOMPARE(label(), QStringLiteral("1 of 1"));
    QCOMPARE(currentPacket(), 6);
}

void TestFindBar::matchCaseAndNoMatch()
{
    find(QStringLiteral("nak"));
    QCOMPARE(label(), QStringLiteral("1 of 2"));
    QTest::mouseClick(window->findChild<QCheckBox*>("cb_match_case"), Qt::LeftButton);
    QVERIFY(label().isEmpty());  // the search starts again
    QTest::keyClick(field(), Qt::Key_Return);
    waitForAnswer();
    QCOMPARE(label(), QStringLiteral("No match for \"nak\""));
    QCOMPARE(currentPacket(), 1);  // the selection stays
}

void TestFindBar::escapeHidesTheBar()
{
    find(QStringLiteral("ACK"));
    QTest::keyClick(field(), Qt::Key_Escape);
    QVERIFY(!bar->isVisible());
    QVERIFY(packets->hasFocus());
}

void TestFindBar::changedOrCancelledSearchKeepsNoMatches_data()
{
    QTest::addColumn<bool>("replace");
    QTest::addColumn<QString>("said");

    QTest::newRow("capture replaced") << true << "The capture changed during the search; search again";
    QTest::newRow("cancelled") << false << "Search cancelled";
}

void TestFindBar::changedOrCancelledSearchKeepsNoMatches()
{
    QFETCH(bool, replace);
    QFETCH(QString, said);

    const int before = currentPacket();
    QTest::keySequence(packets, QKeySequence::Find);
    QTest::keyClicks(field(), QStringLiteral("NAK"));
    // Before the window handles another event: the search cannot have been taken in yet.
    QTest::keyClick(field(), Qt::Key_Return);
    if (replace) {
        store = handshakes();
        bar->captureReplaced();
    } else {
        bar->cancel();
    }
    waitForAnswer();
    QCOMPARE(label(), said);
    QCOMPARE(currentPacket(), before);
    // Searching again finds the matches of the store shown now.
    QTest::keyClick(field(), Qt::Key_Return);
    waitForAnswer();
    QCOMPARE(label(), QStringLiteral("1 of 2"));
}

QTEST_MAIN(TestFindBar)
#include "tst_findbar.moc"
