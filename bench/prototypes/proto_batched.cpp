// Prototype: the worker emits its blocks in batches instead of one queued signal per block.
// A worker thread sends, per packet, a top-level block of two lines and a child block of two
// lines (the packet view's share of the traffic) into a QStandardItemModel shown in a tree
// view, either one queued signal per block (today's structure) or one queued signal per batch
// of packets, appended with one insertion per batch. The cells are shared, as the row
// emission now shares them, and two of the eight cells of a packet are fresh, as the packet
// number and time are.
#include "benchdata.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QStandardItemModel>
#include <QThread>
#include <QTreeView>

#include <benchmark/benchmark.h>

#include <atomic>

using CellMap = QMap<QString, QString>;
using CellRow = QVector<CellMap>;
using CellTable = QVector<CellRow>;
using Batch = QVector<QPair<CellTable, CellTable>>;  // (top-level block, child block) a packet
Q_DECLARE_METATYPE(CellTable)
Q_DECLARE_METATYPE(Batch)

namespace {

CellMap cell(const QString& key, const QString& value)
{
    CellMap c;
    c.insert(QStringLiteral("key"), key);
    c.insert(QStringLiteral("kcolor"), QStringLiteral("#5f9ea0"));
    c.insert(QStringLiteral("value"), value);
    return c;
}

class Sender : public QObject
{
    Q_OBJECT
public:
    int packets = 0;
    int batch = 0;  // 0: one signal per block
    void run()
    {
        const CellMap type = cell("Type", "Token"), name = cell("Token", "IN"),
                      raw = cell("Raw", "69 03 18"), addr = cell("ADDR", "3"),
                      point = cell("POINT", "1"), crc = cell("CRC5", "1d");
        Batch pending;
        for (int i = 1; i <= packets; ++i) {
            const CellTable top{CellRow{cell("Package", QString::number(i)),
                                        cell("Timestamp", QString::number(i * 125))},
                                CellRow{name, raw}};
            const CellTable sub{CellRow{type}, CellRow{name, addr, point, crc}};
            if (!batch) {
                emit appendPar(top);
                emit appendSub(sub);
                continue;
            }
            pending.append(qMakePair(top, sub));
            if (pending.size() == batch || i == packets) {
                emit appendBatch(pending);
                pending = Batch();
                pending.reserve(batch);
            }
        }
    }
signals:
    void appendPar(CellTable t);
    void appendSub(CellTable t);
    void appendBatch(Batch b);
};

class Receiver : public QObject
{
    Q_OBJECT
public:
    QStandardItemModel model;
    QStandardItem* root = nullptr;
    int received = 0;
    int expected = 0;
    QEventLoop* loop = nullptr;

    static QStandardItem* item(const CellTable& t)
    {
        auto* it = new QStandardItem(QString());
        it->setData(QVariant::fromValue(t), Qt::UserRole);
        return it;
    }
    void par(CellTable t)
    {
        root = item(t);
        model.appendRow(root);
    }
    void sub(CellTable t)
    {
        root->appendRow(item(t));
        if (++received == expected)
            loop->quit();
    }
    void batch(Batch b)
    {
        // One insertion for the whole batch of top-level rows; the children go in before the
        // parents are inserted, so the view hears of them once.
        QList<QStandardItem*> rows;
        rows.reserve(b.size());
        for (const auto& p : b) {
            QStandardItem* top = item(p.first);
            top->appendRow(item(p.second));
            rows.append(top);
        }
        model.invisibleRootItem()->appendRows(rows);
        received += b.size();
        if (received == expected)
            loop->quit();
    }
};

void BM_Prototype(benchmark::State& state)
{
    const int packets = int(state.range(0));
    const int batch = int(state.range(1));
    qRegisterMetaType<CellTable>();
    qRegisterMetaType<Batch>();
    size_t rss = 0;
    for (auto _ : state) {
        Receiver r;
        QTreeView view;
        view.setUniformRowHeights(true);
        view.setModel(&r.model);
        view.resize(800, 600);
        view.show();
        QCoreApplication::processEvents();
        QThread thread;
        Sender s;
        s.packets = packets;
        s.batch = batch;
        s.moveToThread(&thread);
        QObject::connect(&s, &Sender::appendPar, &r, &Receiver::par, Qt::QueuedConnection);
        QObject::connect(&s, &Sender::appendSub, &r, &Receiver::sub, Qt::QueuedConnection);
        QObject::connect(&s, &Sender::appendBatch, &r, &Receiver::batch, Qt::QueuedConnection);
        QObject::connect(&thread, &QThread::started, &s, &Sender::run, Qt::DirectConnection);
        QEventLoop loop;
        r.loop = &loop;
        r.expected = packets;
        const size_t before = benchdata::residentBytes();
        QElapsedTimer clock;
        clock.start();
        thread.start();
        loop.exec();
        state.SetIterationTime(clock.nsecsElapsed() / 1e9);
        rss = benchdata::residentBytes() - before;
        thread.quit();
        thread.wait();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * packets);
    state.counters["bytes_per_packet"] = double(rss) / packets;
}

}  // namespace

// {packets, batch}: batch 0 is one queued signal per block, as the program does today.
BENCHMARK(BM_Prototype)
    ->Args({300000, 0})->Args({300000, 256})->Args({300000, 4096})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

#include "proto_batched.moc"
