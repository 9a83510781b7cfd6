// The filter bar on a real main window: each box hides its kind, the address field takes
// effect on Return and at once when emptied, and an empty store only reaches the decoder.
#include "capturesession.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "interface.h"
#include "mainwindow.h"
#include "packets.h"
#include "settle.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QtTest>

namespace {

// The window under test, once made.
MainWindow* testWindow = nullptr;

using testsupport::data;
using testsupport::sof;
using testsupport::token;

// clang-format off
enum : uint8_t { SOF = 0xA5, IN = 0x69, OUT = 0xE1, PING = 0xB4, SPLIT = 0x78, DATA0 = 0xC3,
                 DATA1 = 0x4B, ACK = 0xD2, NAK = 0x5A, STALL = 0x1E, ERR = 0x3C };
// clang-format on

// Traffic of devices 5 and 7 with one packet of every kind the filter bar can hide.
std::vector<UsbPacket> fixture()
{
    // The 19 packets make 19 rows when nothing is filtered, the count init() checks. IN, PING and
    // IN tokens go to device 5, IN and OUT tokens to device 7, so an address filter has something
    // to keep and something to drop. Adding or removing a packet here means changing that count as
    // well.
    const std::vector<std::vector<uint8_t>> wire = {
        sof(100),
        token(IN, 5, 1),
        {NAK},
        token(PING, 5, 2),
        {ACK},
        {SPLIT, 0x05, 0x01, 0x00},
        token(IN, 7, 1),
        {NAK},
        token(OUT, 7, 0),
        data(DATA0, {0x01, 0x02}),
        {ACK},
        token(IN, 7, 1),
        {STALL},
        token(IN, 5, 1),
        {ERR},
        sof(101),
        token(IN, 5, 1),
        data(DATA1, {0x10, 0x20, 0x30}),
        {ACK},
    };
    std::vector<UsbPacket> packets;
    uint64_t t = 1000000;
    for (const auto& bytes : wire) {
        UsbPacket p;
        // Steps the clock and stores it in one expression: the first packet gets 1001000, the last
        // 1019000, so times strictly rise.
        p.timestamp = t += 1000;
        p.length = int32_t(bytes.size());
        p.bytes = bytes;
        packets.push_back(p);
    }
    return packets;
}

CellTable tableOf(const QModelIndex& index)
{
    // An index without a table under this role gives an empty CellTable, so callers can loop over
    // the result or test its size without a separate check.
    return index.data(Qt::UserRole).value<CellTable>();
}

// The kind of every packet-view row ("SOF", "NAK", "DATA0", ...): the value of its second
// line's first cell.
QStringList kinds()
{
    QStringList out;
    for (int r = 0; r < testWindow->captureSession().packets().rowCount(); ++r) {
        const CellTable t = tableOf(testWindow->captureSession().packets().index(r, 0));
        // A row lacking a second line still adds an empty string, which keeps one entry per row
        // and lets the list's size and order stand for the view's.
        out << (t.size() > 1 && !t[1].isEmpty() ? t[1][0].value("value") : QString());
    }
    return out;
}

// The device addresses of the tokens in the packet view.
QSet<QString> addresses()
{
    QSet<QString> out;
    for (int r = 0; r < testWindow->captureSession().packets().rowCount(); ++r) {
        const QModelIndex parent = testWindow->captureSession().packets().index(r, 0);
        // The ADDR cells are looked for in the direct children of each packet row, not in the row
        // itself. The set folds repeats, so the fixture unfiltered gives {5, 7} however many
        // tokens each device has.
        for (int c = 0; c < testWindow->captureSession().packets().rowCount(parent); ++c)
            for (const CellRow& row : tableOf(testWindow->captureSession().packets().index(c, 0, parent)))
                for (const CellMap& cell : row)
                    if (cell.value("key") == "ADDR")
                        out << cell.value("value");
    }
    return out;
}

// Waits until the worker has decoded everything and its rows have reached the models.
void settle()
{
    testsupport::settle(testWindow);
}

}  // namespace

// One window serves all tests, so they share its store, fields and filter settings. init() runs
// before every test function and every data row and puts these back, which lets each test leave
// boxes checked or the store empty.
class TestFilterBar : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void eachBoxHidesItsKind_data();
    void eachBoxHidesItsKind();
    void addressTakesEffectOnReturnAndWhenCleared();
    void emptyStoreOnlyReachesTheDecoder();

private:
    // Looks a widget up by object name and type. A miss aborts the whole run through qFatal, so
    // callers use the result without a null check.
    template <typename T>
    T* find(const char* name)
    {
        T* w = window->findChild<T*>(QLatin1String(name));
        if (!w)
            qFatal("no %s", name);
        return w;
    }
    void reset();

    MainWindow* window = nullptr;
    // The unfiltered rows in order, taken afresh by init(); tests compare against it to see that a
    // filter was fully undone.
    QStringList allKinds;
};

void TestFilterBar::initTestCase()
{
    window = new MainWindow;
    // kinds(), addresses() and settle() reach the window through this pointer, so it must be set
    // before the first init().
    testWindow = window;
    window->show();
}

void TestFilterBar::cleanupTestCase()
{
    window->close();
    delete window;
}

// Every box unchecked, both fields empty, the fixture shown.
void TestFilterBar::init()
{
    for (const char* name : {"cb_sof", "cb_ping", "cb_split", "cb_nak", "cb_stall", "cb_err"}) {
        QCheckBox* box = find<QCheckBox>(name);
        // Keeps the reset of one box from starting a filter run of its own. The window therefore
        // does not hear of the change, and filterProc() below has to apply all the settings
        // together.
        const QSignalBlocker quiet(box);
        box->setChecked(false);
    }
    for (const char* name : {"le_addr", "le_ep"}) {
        QLineEdit* field = find<QLineEdit>(name);
        const QSignalBlocker quiet(field);
        field->clear();
    }
    std::vector<UsbPacket> packets = fixture();
    window->captureSession().store().swap(packets);
    window->filterProc();
    settle();
    // Must follow settle(): read earlier, the list could hold rows of the previous test or only
    // part of the new ones.
    allKinds = kinds();
    QVERIFY2(allKinds.size() == 19, qPrintable(allKinds.join(QLatin1Char(' '))));
}

void TestFilterBar::eachBoxHidesItsKind_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("kind");

    QTest::newRow("SOF") << "cb_sof"
                         << "SOF";
    QTest::newRow("PING") << "cb_ping"
                          << "PING";
    QTest::newRow("SPLIT") << "cb_split"
                           << "SPLIT";
    QTest::newRow("NAK") << "cb_nak"
                         << "NAK";
    QTest::newRow("STALL") << "cb_stall"
                           << "STALL";
    QTest::newRow("ERR") << "cb_err"
                         << "ERR";
}

void TestFilterBar::eachBoxHidesItsKind()
{
    QFETCH(QString, box);
    QFETCH(QString, kind);

    // Without this, a kind missing from the fixture would pass the "is hidden" check below for
    // nothing.
    QVERIFY2(allKinds.contains(kind), qPrintable(allKinds.join(' ')));
    QCheckBox* cb = find<QCheckBox>(qPrintable(box));
    QSignalSpy resets(&window->captureSession().packets(), &QAbstractItemModel::modelReset);

    QTest::mouseClick(cb, Qt::LeftButton);
    settle();
    QVERIFY(!resets.isEmpty());  // cleared and rebuilt
    // Emptied so that the check after the second click needs a new reset and cannot pass on this
    // one.
    resets.clear();
    const QStringList filtered = kinds();
    QVERIFY2(!filtered.contains(kind), qPrintable(filtered.join(' ')));
    QVERIFY(filtered.contains("ACK"));  // no box hides ACK handshakes
    QVERIFY(filtered.contains("DATA1"));
    QCOMPARE(window->captureWorker()->decoder().filterMaskValue() & 0x18, 0);  // bits without a box

    // The second click unchecks the box; comparing whole lists then catches lost, doubled or
    // reordered rows too.
    QTest::mouseClick(cb, Qt::LeftButton);
    settle();
    QVERIFY(!resets.isEmpty());
    QCOMPARE(kinds(), allKinds);
}

void TestFilterBar::addressTakesEffectOnReturnAndWhenCleared()
{
    QLineEdit* addr = find<QLineEdit>("le_addr");
    QSignalSpy resets(&window->captureSession().packets(), &QAbstractItemModel::modelReset);
    const QSet<QString> both{"5", "7"};
    QCOMPARE(addresses(), both);

    QTest::keyClicks(addr, "5");
    settle();
    // Checked after settling, so a rebuild wrongly started by typing would have had time to show
    // up.
    QVERIFY(resets.isEmpty());
    QCOMPARE(kinds(), allKinds);

    QTest::keyClick(addr, Qt::Key_Return);
    settle();
    QVERIFY(!resets.isEmpty());
    resets.clear();
    QCOMPARE(addresses(), QSet<QString>{"5"});
    const QStringList device5 = kinds();

    // Return with unchanged settings still rebuilds the views.
    QTest::keyClick(addr, Qt::Key_Return);
    settle();
    QVERIFY(!resets.isEmpty());
    resets.clear();
    QCOMPARE(kinds(), device5);

    // The field holds the single character "5", so one Backspace empties it; no Return follows, as
    // emptying alone must bring device 7 back.
    QTest::keyClick(addr, Qt::Key_Backspace);
    settle();
    QVERIFY(!resets.isEmpty());
    QCOMPARE(addresses(), both);
    QCOMPARE(kinds(), allKinds);
}

void TestFilterBar::emptyStoreOnlyReachesTheDecoder()
{
    // Clearing the store leaves the rows on show, so this count, 19 after init(), must still hold
    // at the end.
    const int shown = window->captureSession().packets().rowCount();
    window->captureSession().store().clear();
    QSignalSpy resets(&window->captureSession().packets(), &QAbstractItemModel::modelReset);

    // Each ignoreMessage() accounts for one message and fails the test if it never comes, so it is
    // registered ahead of the action and once per filter change.
    QTest::ignoreMessage(QtDebugMsg, "***************sData is empty!!!");
    QTest::mouseClick(find<QCheckBox>("cb_nak"), Qt::LeftButton);
    QLineEdit* ep = find<QLineEdit>("le_ep");
    QTest::ignoreMessage(QtDebugMsg, "***************sData is empty!!!");
    QTest::keyClicks(ep, "2");
    QTest::keyClick(ep, Qt::Key_Return);
    settle();

    QVERIFY(resets.isEmpty());
    QCOMPARE(window->captureSession().packets().rowCount(), shown);
    // A capture started now is decoded under the settings of the bar.
    QCOMPARE(window->captureWorker()->decoder().filterMaskValue(), uint16_t(0x20));
    QCOMPARE(window->captureWorker()->decoder().filterEndpointValue(), uint8_t(2));
    // The address field was left empty, which the decoder holds as 255, outside the USB device
    // address range of 0 to 127.
    QCOMPARE(window->captureWorker()->decoder().filterAddrValue(), uint8_t(255));
}

QTEST_MAIN(TestFilterBar)
#include "tst_filterbar.moc"
