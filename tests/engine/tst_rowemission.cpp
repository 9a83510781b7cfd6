// Row emission: which blocks and lines the row handlers build from the decoder's queues.
#include "dataparse.h"
#include "interface.h"
#include "signalrecorder.h"

#include <QSignalSpy>
#include <QtTest>

#include <map>

class RowEmissionTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void handlers_data();
    void handlers();
    void transfersView();
    void parseBlocks();

private:
    std::vector<uint32_t>& queue(const QString& name);
    // Runs passes such as "pkg ri=2 rv=1; res 0x01 rpv=1": the handler (pkg, or res RESULT for
    // a whole pass) after filling the named queues with entries labelled by queue and number.
    void run(const QString& passes);

    interface* worker = nullptr;
    SignalRecorder* recorder = nullptr;
    std::map<QString, int> counters;
};

void RowEmissionTest::initTestCase()
{
    registerCellMetaTypes();
    QTest::ignoreMessage(QtDebugMsg, "interface start");
    QTest::ignoreMessage(QtDebugMsg, ">>>>run!!!");
    worker = new interface();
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
    counters.clear();
    recorder->take();
}

// Every case must leave the accumulating tables empty, or the next block would carry its rows.
void RowEmissionTest::cleanup()
{
    recorder->take();
    run(QStringLiteral("pkg rv=1 rpv=1"));
    QCOMPARE(recorder->take(), (QStringList{QStringLiteral("imageModelAppendRowPar(rv%1)").arg(counters["rv"]),
                                            QStringLiteral("imageModelAppendRowSub(rpv%1)").arg(counters["rpv"])}));
}

std::vector<uint32_t>& RowEmissionTest::queue(const QString& name)
{
    static const std::map<QString, RowQueueId> queues = {
        {"ri", RowQueueId::RawInfo},              {"rv", RowQueueId::RawValue},
        {"rpi", RowQueueId::RawParseInfo},        {"rpv", RowQueueId::RawParseValue},
    };
    const auto it = queues.find(name);
    if (it == queues.end())
        qFatal("unknown queue %s", qPrintable(name));
    return worker->stoppedDecoder().refQueue(it->second);
}

void RowEmissionTest::run(const QString& passes)
{
    for (const QString& pass : passes.split(';')) {
        QStringList words = pass.simplified().split(' ');
        if (words.first().isEmpty())
            continue;
        const QString mode = words.takeFirst();
        const unsigned char arg = mode == QLatin1String("pkg") ? 0 : uchar(words.takeFirst().toUInt(nullptr, 16));
        for (const QString& fill : words) {
            const QStringList kv = fill.split('=');
            for (int i = 0, n = kv.at(1).toInt(); i < n; ++i) {
                const QString label = kv.at(0) + QString::number(++counters[kv.at(0)]);
                // Each entry a record number of its own, named by its queue and number.
                const uint32_t id = 1000000 + uint32_t(recorder->names.size());
                recorder->names[id] = label;
                queue(kv.at(0)).push_back(id);
            }
        }
        if (mode == QLatin1String("pkg"))
            worker->package_handler();
        else
            worker->result_handler(arg);
    }
}

void RowEmissionTest::handlers_data()
{
    QTest::addColumn<QString>("passes");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("packet: block of two lines and its child")
        << "pkg ri=2 rv=2 rpi=1 rpv=3"
        << QStringList{"imageModelAppendRowPar(ri1 ri2|rv1 rv2)", "imageModelAppendRowSub(rpi1|rpv1 rpv2 rpv3)"};
    QTest::newRow("packet: nothing queued emits nothing") << "pkg" << QStringList{};
    QTest::newRow("packet: raw info left over opens the next child block")
        << "pkg ri=2; pkg rpi=1 rpv=1" << QStringList{"imageModelAppendRowSub(ri1 ri2|rpi1|rpv1)"};
    QTest::newRow("packet: raw info left over opens the next top block")
        << "pkg ri=1; pkg ri=1 rv=1" << QStringList{"imageModelAppendRowPar(ri1|ri2|rv1)"};

    // One decoding pass: packet rows, then the transfers view's operations; the batch's
    // status text comes after its operations.
    QTest::newRow("pass: packet rows, then the status")
        << "res 0x00 rv=1 rpv=1"
        << QStringList{"imageModelAppendRowPar(rv1)", "imageModelAppendRowSub(rpv1)", "parsePackage: 0"};
}

void RowEmissionTest::handlers()
{
    QFETCH(QString, passes);
    QFETCH(QStringList, expected);
    run(passes);
    QCOMPARE(recorder->take(), expected);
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
    QVERIFY(tree.ops.empty());
    QVERIFY(tree.parts.empty());
    QCOMPARE(recorder->take(),
             (QStringList{"dataModelOpen[T](ti)", "dataModelOpen[X in T](xi)", "dataModelOpen[in X](ki kv)",
                          "dataModelOpen[Y](yi)", "dataModelWiden[X](xe)", "dataModelClose[X]()",
                          "dataModelLine[T](tv tev)", "dataModelLine[T closed](te)", "parsePackage: 0"}));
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
