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
    void parseBlocks();

private:
    std::vector<uint32_t>& queue(const QString& name);
    // Runs passes such as "pkg ri=2 rv=1; tx 0x01 ti=1": the handler (pkg, tx FLAGS, tf FLAGS or
    // res RESULT) after filling the named queues with entries labelled by queue and number.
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
    run(QStringLiteral("pkg rv=1 rpv=1; tx 0x01; tf 0x01"));
    QCOMPARE(recorder->take(), (QStringList{QStringLiteral("imageModelAppendRowPar(rv%1)").arg(counters["rv"]),
                                            QStringLiteral("imageModelAppendRowSub(rpv%1)").arg(counters["rpv"])}));
}

std::vector<uint32_t>& RowEmissionTest::queue(const QString& name)
{
    static const std::map<QString, RowQueueId> queues = {
        {"ri", RowQueueId::RawInfo},              {"rv", RowQueueId::RawValue},
        {"rpi", RowQueueId::RawParseInfo},        {"rpv", RowQueueId::RawParseValue},
        {"fei", RowQueueId::TransferEndInfo},     {"fv", RowQueueId::TransferValue},
        {"fev", RowQueueId::TransferEndValue},    {"fi", RowQueueId::TransferInfo},
        {"tei", RowQueueId::TransactionEndInfo},  {"tv", RowQueueId::TransactionValue},
        {"tev", RowQueueId::TransactionEndValue}, {"ti", RowQueueId::TransactionInfo},
        {"ki", RowQueueId::PackageInfo},          {"kv", RowQueueId::PackageValue},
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
        else if (mode == QLatin1String("tx"))
            worker->transaction_handler(arg);
        else if (mode == QLatin1String("tf"))
            worker->transfer_handler(arg);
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
    QTest::newRow("packet: nothing queued emits nothing") << "pkg; tx 0x03; tf 0x0F" << QStringList{};
    QTest::newRow("packet: raw info left over opens the next child block")
        << "pkg ri=2; pkg rpi=1 rpv=1" << QStringList{"imageModelAppendRowSub(ri1 ri2|rpi1|rpv1)"};
    QTest::newRow("packet: raw info left over opens the next top block")
        << "pkg ri=1; pkg ri=1 rv=1" << QStringList{"imageModelAppendRowPar(ri1|ri2|rv1)"};

    QTest::newRow("transaction: start block, then its packet")
        << "tx 0x01 ti=1 ki=2 kv=3"
        << QStringList{"dataModelAppendRowPar(ti1)", "dataModelAppendRowSub(ki1 ki2|kv1 kv2 kv3)"};
    QTest::newRow("transaction: end widens and extends the transaction")
        << "tx 0x02 tei=2 tv=1 tev=1 ki=1 kv=1"
        << QStringList{"dataModelAppendRowParInfo(tei1 tei2)", "dataModelAppendRowParItem(tv1 tev1)",
                       "dataModelAppendRowSub(ki1|kv1)"};
    QTest::newRow("transaction: end values without end info")
        << "tx 0x02 tv=2" << QStringList{"dataModelAppendRowParItem(tv1 tv2)"};
    QTest::newRow("transaction: leftover rows alone make the start block")
        << "tx 0x00 ki=1; tx 0x01" << QStringList{"dataModelAppendRowPar(ki1)"};
    QTest::newRow("transaction: packet info waits for the next block")
        << "tx 0x00 ki=1; tx 0x00 ki=1 kv=1" << QStringList{"dataModelAppendRowSub(ki1|ki2|kv1)"};
    QTest::newRow("transaction: flags without bits leave their queues")
        << "tx 0x00 ti=1 tei=1 tv=1; tx 0x03"
        << QStringList{"dataModelAppendRowParInfo(tei1)", "dataModelAppendRowParItem(tv1)",
                       "dataModelAppendRowPar(ti1)"};
    QTest::newRow("transaction: transfer queues kept until their flags")
        << "tx 0x03 fei=1 fv=1 fev=1 fi=1; tf 0x0C"
        << QStringList{"dataModelAppendRowParInfo(fei1)", "dataModelAppendRowParItem(fv1 fev1)",
                       "dataModelAppendRowPar(fi1)"};
    QTest::newRow("transaction: transfer queues dropped by their flags")
        << "tx 0x0C fei=1 fv=1 fev=1 fi=1; tf 0x08" << QStringList{};

    QTest::newRow("transfer: every level in step order")
        << "tf 0x0F fei=1 fv=1 fev=1 fi=1 tei=1 tv=1 ti=1 ki=1 kv=1"
        << QStringList{"dataModelAppendRowParInfo(fei1)", "dataModelAppendRowParItem(fv1 fev1)",
                       "dataModelAppendRowPar(fi1)",       "dataModelAppendRowSubInfo(tei1)",
                       "dataModelAppendRowSubItem(tv1)",   "dataModelAppendRowSub(ti1)",
                       "dataModelAppendRowSubSub(ki1|kv1)"};
    QTest::newRow("transfer: packet info waits for the next packet block")
        << "tf 0x00 ki=1; tf 0x00 kv=1" << QStringList{"dataModelAppendRowSubSub(ki1|kv1)"};

    // One decoding pass: packet rows, then the hierarchy the result byte picks; the batch's
    // status text comes after its operations.
    const QString all = QStringLiteral(" rv=1 fei=1 fv=1 fi=1 tei=1 tv=1 ti=1 ki=1 kv=1");
    QTest::newRow("pass: result 0 goes to the transfer rows with no flags")
        << "res 0x00" + all + "; tf 0x0F"
        << QStringList{"imageModelAppendRowPar(rv1)", "dataModelAppendRowSubSub(ki1|kv1)",
                       "dataModelAppendRowParInfo(fei1)", "dataModelAppendRowParItem(fv1)", "dataModelAppendRowPar(fi1)",
                       "dataModelAppendRowSubInfo(tei1)", "dataModelAppendRowSubItem(tv1)", "dataModelAppendRowSub(ti1)", "parsePackage: 0"};
    QTest::newRow("pass: result 0x21 goes to the transaction rows")
        << "res 0x21" + all + "; tf 0x0E"
        << QStringList{"imageModelAppendRowPar(rv1)", "dataModelAppendRowPar(ti1)",
                       "dataModelAppendRowSub(ki1|kv1)", "dataModelAppendRowParInfo(fei1)",
                       "dataModelAppendRowParItem(fv1)", "dataModelAppendRowPar(fi1)",
                       "dataModelAppendRowSubInfo(tei1)", "dataModelAppendRowSubItem(tv1)", "parsePackage: 0"};
    QTest::newRow("pass: a closed transfer goes to the transfer rows despite 0x60")
        << "res 0x6A" + all + "; tx 0x05"
        << QStringList{"imageModelAppendRowPar(rv1)", "dataModelAppendRowParInfo(fei1)",
                       "dataModelAppendRowParItem(fv1)", "dataModelAppendRowSubInfo(tei1)",
                       "dataModelAppendRowSubItem(tv1)", "dataModelAppendRowSubSub(ki1|kv1)",
                       "dataModelAppendRowPar(ti1)", "parsePackage: 0"};
    QTest::newRow("pass: bit 7 is not passed on")
        << "res 0xE2" + all + "; tf 0x0C; tx 0x01"
        << QStringList{"imageModelAppendRowPar(rv1)", "dataModelAppendRowParInfo(tei1)",
                       "dataModelAppendRowParItem(tv1)", "dataModelAppendRowSub(ki1|kv1)",
                       "dataModelAppendRowParInfo(fei1)", "dataModelAppendRowParItem(fv1)",
                       "dataModelAppendRowPar(fi1)", "dataModelAppendRowPar(ti1)", "parsePackage: 0"};
}

void RowEmissionTest::handlers()
{
    QFETCH(QString, passes);
    QFETCH(QStringList, expected);
    run(passes);
    QCOMPARE(recorder->take(), expected);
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
