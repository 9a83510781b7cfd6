// The views over a large capture: rows are formatted only when asked for, the same each time,
// and the model fed by the worker's batches keeps the item-model contract.
#include "capturesession.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "filterreplay.h"
#include "interface.h"
#include "messages.h"
#include "modelroles.h"
#include "styletabledelegate.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include "rowtreeview.h"
#include <QtTest>

namespace {

// A capture of n transactions: SOF, IN to 5.1, DATA1 with 8 bytes, ACK (4 packets each).
std::vector<UsbPacket> capture(int n, uint64_t start = 1000)
{
    std::vector<UsbPacket> packets;
    uint64_t t = start;
    auto add = [&](std::vector<uint8_t> bytes) {
        UsbPacket p;
        p.timestamp = t += 500;
        p.length = int32_t(bytes.size());
        p.bytes = std::move(bytes);
        packets.push_back(std::move(p));
    };
    for (int i = 0; i < n; ++i) {
        add({Pid::SOF, uint8_t(i & 0xFF), uint8_t((i >> 8) & 0x07)});
        add({Pid::IN, 0x85, 0x00});
        add({Pid::DATA1, 1, 2, 3, 4, 5, 6, 7, uint8_t(i), 0x00, 0x00});
        add({Pid::ACK});
    }
    return packets;
}

}  // namespace

class LazyViewsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::filterDebugLines(testsupport::DebugLines::Dropped); }

    // Loads the capture into three models shown in tree views, as the window does.
    void load(int transactions, bool withTester)
    {
        session.reset();
        store = std::make_unique<CaptureStore>();
        std::vector<UsbPacket> packets = capture(transactions);
        store->swap(packets);
        session = std::make_unique<CaptureSession>(*store);
        for (int v = 0; v < 3; ++v)
            models[v] = &session->model(v);
        feed = &session->feed();
        if (withTester)
            for (CustomTreeModel* m : models)
                testers.emplace_back(
                    new QAbstractItemModelTester(m, QAbstractItemModelTester::FailureReportingMode::QtTest));
        session->rebuild();
        QVERIFY(session->waitUntilShown(120000));
    }

    void cleanup()
    {
        testers.clear();
        session.reset();
        store.reset();
    }

    void onlyShownRowsAreFormatted()
    {
        const int kTransactions = 50000;  // 200 000 packets
        const uint64_t before = rowformat::formattedCount();
        load(kTransactions, false);
        CustomTreeModel& packets = *models[0];
        QCOMPARE(packets.rowCount(), 4 * kTransactions);
        // Loading formats nothing.
        QCOMPARE(rowformat::formattedCount(), before);

        RowTreeView view;
        view.setUniformRowHeights(true);
        view.setModel(&packets);
        view.setItemDelegate(new StyleTableDelegate(&view));
        view.resize(600, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.scrollToBottom();
        QCoreApplication::processEvents();
        view.viewport()->repaint();
        const uint64_t shown = rowformat::formattedCount() - before;
        QVERIFY2(shown > 0 && shown < 2000, qPrintable(QString::number(shown)));

        // A row asked for twice (formatted again after the model forgot it) is the same.
        const QModelIndex last = packets.index(packets.rowCount() - 1, 0);
        const CellTable first = packets.tableOf(last);
        packets.dropFormattedTables();
        const uint64_t again = rowformat::formattedCount();
        QCOMPARE(packets.tableOf(last), first);
        QCOMPARE(rowformat::formattedCount(), again + 2);  // its two lines' records
        QCOMPARE(first.size(), 2);
        QCOMPARE(first.at(0).at(0).value("value"), QString::number(4 * kTransactions));
        QCOMPARE(last.data(ModelRole::FirstPacket).toInt(), 4 * kTransactions - 1);
    }

    // Small enough for the tester, which checks every change it hears of.
    void batchesKeepTheModelContract()
    {
        load(3000, true);
        QCOMPARE(models[0]->rowCount(), 4 * 3000);
        QVERIFY(models[1]->rowCount() > 0);
        // A transaction block names the store position of its token.
        const QModelIndex transaction = models[1]->index(0, 0);
        QCOMPARE(transaction.data(ModelRole::FirstPacket).toInt(), 1);
    }

    // Once the views are complete and cleared, nothing but the caller holds the old store, so
    // Clear frees the capture's memory.
    void clearLetsGoOfTheStore()
    {
        load(1000, false);
        const std::weak_ptr<PacketStore> old = store->current();
        session->clear();
        QTRY_VERIFY(old.expired());
    }

    // A rebuild that leaves the views as they are: the blocks shown keep their texts while the
    // new decoder's records, of another store, are added after them.
    void oldBlocksKeepTheirTexts()
    {
        load(10, false);
        const QModelIndex last = models[0]->index(models[0]->rowCount() - 1, 0);
        const CellTable before = models[0]->tableOf(last);
        models[0]->dropFormattedTables();
        std::vector<UsbPacket> other = capture(10, 5000000);
        store->swap(other);
        filterReplay(&session->worker(), FilterSettings(), [] {});
        QVERIFY(session->waitUntilShown(60000));
        QCOMPARE(models[0]->rowCount(), 2 * 4 * 10);
        QCOMPARE(models[0]->tableOf(last), before);
        const QModelIndex newest = models[0]->index(models[0]->rowCount() - 1, 0);
        QVERIFY(models[0]->tableOf(newest) != before);
        QCOMPARE(models[0]->tableOf(newest).at(0).at(0).value("value"), QStringLiteral("40"));
    }

    // The packet view keeps no node for each packet: a row and its child come from the row's
    // number, looked up in any order the same as in order.
    void packetRowsFollowRecords()
    {
        const int kTransactions = 5000;
        load(kTransactions, false);
        CustomTreeModel& packets = *models[0];
        const int rows = packets.rowCount();
        QCOMPARE(rows, 4 * kTransactions);
        // One chunk of marks (a record number every 32 rows) for all of them: under a byte a row.
        QVERIFY2(packets.bytesHeld() < size_t(rows), qPrintable(QString::number(packets.bytesHeld())));
        std::vector<CellTable> tops, children;
        for (int r = 0; r < rows; ++r) {
            const QModelIndex top = packets.index(r, 0);
            QCOMPARE(packets.rowCount(top), 1);
            const QModelIndex child = packets.index(0, 0, top);
            QCOMPARE(child.parent(), top);
            QCOMPARE(packets.rowCount(child), 0);
            QCOMPARE(top.data(ModelRole::FirstPacket).toInt(), r);
            QCOMPARE(child.data(ModelRole::FirstPacket).toInt(), r);
            tops.push_back(packets.tableOf(top));
            children.push_back(packets.tableOf(child));
        }
        // The row's number cell, and the child's kind line first.
        QCOMPARE(tops[1].at(0).at(0).value("value"), QStringLiteral("2"));
        QCOMPARE(children[2].at(0).at(0).value("value"), QStringLiteral("Data"));
        // Backwards, in strides and at random, formatted again each time.
        std::vector<int> order;
        for (int r = rows - 1; r >= 0; --r)
            order.push_back(r);
        for (int r = 0; r < rows; r += 37)
            order.push_back(r);
        uint32_t x = 12345;
        for (int i = 0; i < 2000; ++i) {
            x = x * 1103515245u + 12345u;
            order.push_back(int(x % uint32_t(rows)));
        }
        for (const int r : order) {
            packets.dropFormattedTables();
            const QModelIndex top = packets.index(r, 0);
            QCOMPARE(packets.tableOf(top), tops[size_t(r)]);
            QCOMPARE(packets.tableOf(packets.index(0, 0, top)), children[size_t(r)]);
        }
    }

private:
    std::unique_ptr<CaptureStore> store;
    std::unique_ptr<CaptureSession> session;
    RowFeed* feed = nullptr;
    CustomTreeModel* models[3] = {};
    std::vector<std::unique_ptr<QAbstractItemModelTester>> testers;
};

QTEST_MAIN(LazyViewsTest)
#include "tst_lazyviews.moc"
