// Row emission: which blocks and lines the row handlers hand the views.
#include "capturestore.h"
#include "dataparse.h"
#include "interface.h"
#include "signalrecorder.h"

#include <QSignalSpy>
#include <QtTest>

class RowEmissionTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void transfersView();
    void parseBlocks();

private:
    CaptureStore capture;
    interface* worker = nullptr;
    SignalRecorder* recorder = nullptr;
};

void RowEmissionTest::initTestCase()
{
    registerCellMetaTypes();
    QTest::ignoreMessage(QtDebugMsg, "interface start");
    QTest::ignoreMessage(QtDebugMsg, ">>>>run!!!");
    worker = new interface(capture);
    // The handlers are called on this thread; the worker thread is not needed. Ending it here
    // also keeps its start message inside this function: QtTest's logger reads the current
    // test's name unguarded, so a message from another thread must not meet a change of test.
    worker->stopThread();
    QVERIFY(worker->waitForEnd(10000));
    recorder = new SignalRecorder(worker, Qt::DirectConnection);
}

void RowEmissionTest::cleanupTestCase()
{
    delete recorder;
    delete worker;
}

void RowEmissionTest::init()
{
    recorder->take();
}

// Every case must leave nothing queued, or the next block would carry its rows; the packet
// view gets no operations at all (its rows follow from the packet records).
void RowEmissionTest::cleanup()
{
    worker->package_handler();
    QCOMPARE(recorder->take(), QStringList{});
}

// The decoder's operations on the transfers view go out as they are, in order, each with the
// block it names: a transfer row stays addressable while other blocks come in between.
void RowEmissionTest::transfersView()
{
    TreeOps& tree = worker->stoppedDecoder().treeOps();
    auto add = [&](ViewOp op, uint32_t key, uint32_t parent, std::initializer_list<QString> parts) {
        std::vector<RowPart> p;
        for (const QString& name : parts) {
            const uint32_t id = 2000000 + uint32_t(recorder->names.size());
            recorder->names[id] = name;
            p.push_back(RowPart{id, uint8_t(RowQueueId::TransactionValue), uint8_t(p.empty())});
        }
        tree.add(op, key, parent, p.data(), uint32_t(p.size()));
    };
    recorder->names[7] = "T";
    recorder->names[8] = "X";
    recorder->names[9] = "Y";
    add(ViewOp::Open, 7, kNoKey, {"ti"});
    add(ViewOp::Open, 8, 7, {"xi"});
    add(ViewOp::Open, kNoKey, 8, {"ki", "kv"});
    add(ViewOp::Open, 9, kNoKey, {"yi"});
    add(ViewOp::Widen, 8, kNoKey, {"xe"});
    add(ViewOp::Close, 8, kNoKey, {});
    add(ViewOp::Line, 7, kNoKey, {"tv", "tev"});
    std::vector<RowPart> end{RowPart{3000000, uint8_t(RowQueueId::TransferEndInfo), 0}};
    recorder->names[3000000] = "te";
    tree.add(ViewOp::Line, 7, kNoKey, end.data(), 1, true);
    worker->result_handler(0);
    QCOMPARE(recorder->take(),
             (QStringList{"dataModelOpen[T](ti)", "dataModelOpen[X in T](xi)", "dataModelOpen[in X](ki kv)",
                          "dataModelOpen[Y](yi)", "dataModelWiden[X](xe)", "dataModelClose[X]()",
                          "dataModelLine[T](tv tev)", "dataModelLine[T closed](te)", "parsePackage: 0"}));
    // Handed over with the batch, not kept for the next one.
    QVERIFY(tree.ops.empty());
    QVERIFY(tree.parts.empty());
}

void RowEmissionTest::parseBlocks()
{
    ParseQueue& q = worker->stoppedDecoder().getImageParseValue();
    q.emplace_back("Setup#000000#ffd700", std::vector<ParseParam>{{"bmRequestType#daa520", "0x80", "Device"},
                                                                  {"bRequest", "0x06#ff0000", "GET_DESCRIPTOR"},
                                                                  {"wLength", "18", "d#1#2"}});
    q.emplace_back("Empty", std::vector<ParseParam>{});
    q.emplace_back("Next", std::vector<ParseParam>{{"f", "v", "d"}});

    recorder->parseTables.clear();
    worker->package_handler();
    recorder->take();
    const QList<CellTable> spy = recorder->parseTables;
    QCOMPARE(spy.count(), 3);
    QVERIFY(q.empty());

    const CellTable first = spy.at(0);
    QCOMPARE(first.size(), 3);
    for (const CellRow& line : first)
        QCOMPARE(line.size(), 1);
    const CellMap& head = first.at(0).at(0);
    QCOMPARE(head.value("title"), QStringLiteral("Setup"));
    QCOMPARE(head.value("tmcolor"), QStringLiteral("#000000"));
    QCOMPARE(head.value("tcolor"), QStringLiteral("#ffd700"));
    QCOMPARE(head.value("key"), QStringLiteral("bmRequestType"));
    QCOMPARE(head.value("kcolor"), QStringLiteral("#daa520"));
    QVERIFY(!first.at(1).at(0).contains("title"));
    QCOMPARE(first.at(1).at(0).value("vcolor"), QStringLiteral("#ff0000"));
    QCOMPARE(first.at(2).at(0).value("desc"), QStringLiteral("d"));
    QCOMPARE(first.at(2).at(0).value("dmcolor"), QStringLiteral("#1"));

    QVERIFY(spy.at(1).isEmpty());
    QCOMPARE(spy.at(2).at(0).at(0).value("title"), QStringLiteral("Next"));
}

QTEST_GUILESS_MAIN(RowEmissionTest)
#include "tst_rowemission.moc"
