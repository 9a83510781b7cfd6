// Prototype: batched emission into a model that keeps its rows in plain vectors.
// A worker thread builds, per packet, the packet view's two blocks (a top-level block of two
// lines, a child block of two lines) and the transfers view's share in transfer mode (a
// transfer block per 8 transactions, a transaction block per 3 packets, a packet block per
// packet, and at each transaction's end one Info and one Item extension of the transaction).
// The blocks go out as append operations in the order the row emission sends them, either one
// queued signal per operation into QStandardItemModels (today's structure) or one queued
// signal per batch into VectorModels, which apply a batch with one insertion per level. Both
// models are shown in tree views with uniform row heights. Cells are shared as the row
// emission shares them; the packet number and time are fresh cells in every packet.
#include "benchdata.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QStandardItemModel>
#include <QThread>
#include <QTimer>
#include <QTreeView>

#include <benchmark/benchmark.h>

#include <vector>

using CellMap = QMap<QString, QString>;
using CellRow = QVector<CellMap>;
using CellTable = QVector<CellRow>;

// One append request, as the model slots receive them.
struct Op {
    enum Kind : quint8 { Par, Sub, SubSub, ParInfo, ParItem, SubInfo, SubItem } kind;
    CellTable table;  // Par, Sub, SubSub
    CellRow row;      // the Info and Item kinds
};
// Implicitly shared, so a queued signal passes it on without copying the operations.
using OpBatch = QVector<Op>;

Q_DECLARE_METATYPE(CellTable)
Q_DECLARE_METATYPE(CellRow)
Q_DECLARE_METATYPE(Op)
Q_DECLARE_METATYPE(OpBatch)

namespace {

// Three levels in plain vectors. An index's internal id holds its level (top two bits) and
// the rows of its ancestors (31 bits each).
class VectorModel : public QAbstractItemModel
{
public:
    struct Sub {
        CellTable table;
        std::vector<CellTable> leaves;
    };
    struct Top {
        CellTable table;
        std::vector<Sub> subs;
    };

    QModelIndex index(int row, int column, const QModelIndex& parent) const override
    {
        if (row < 0 || column != 0)
            return {};
        if (!parent.isValid())
            return createIndex(row, 0, quintptr(0));
        const quintptr id = parent.internalId();
        if (level(id) == 0)
            return createIndex(row, 0, (quintptr(1) << 62) | quintptr(parent.row()));
        return createIndex(row, 0, (quintptr(2) << 62) | (top(id) << 31) | quintptr(parent.row()));
    }
    QModelIndex parent(const QModelIndex& child) const override
    {
        const quintptr id = child.internalId();
        if (!child.isValid() || level(id) == 0)
            return {};
        if (level(id) == 1)
            return createIndex(int(id & kRowMask), 0, quintptr(0));
        return createIndex(int(id & kRowMask), 0, (quintptr(1) << 62) | top(id));
    }
    int rowCount(const QModelIndex& parent) const override
    {
        if (!parent.isValid())
            return int(tops.size());
        const quintptr id = parent.internalId();
        if (level(id) == 0)
            return int(tops[size_t(parent.row())].subs.size());
        if (level(id) == 1)
            return int(tops[top(id)].subs[size_t(parent.row())].leaves.size());
        return 0;
    }
    int columnCount(const QModelIndex&) const override { return 1; }
    bool hasChildren(const QModelIndex& parent) const override { return rowCount(parent) > 0; }
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        if (index.isValid() && level(index.internalId()) == 2)
            f |= Qt::ItemNeverHasChildren;
        return f;
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid())
            return {};
        if (role == Qt::DisplayRole)
            return QString();
        if (role != Qt::UserRole)
            return {};
        return QVariant::fromValue(table(index));
    }

    // Applies the operations in order, telling the views of each level's new rows once.
    void apply(const OpBatch& ops)
    {
        size_t i = 0;
        // Operations on rows that exist already, one notification each.
        for (; int(i) < ops.size() && ops[int(i)].kind != Op::Par; ++i)
            applyOne(ops[int(i)], true);
        if (int(i) == ops.size())
            return;
        int newTops = 0;
        for (int j = int(i); j < ops.size(); ++j)
            newTops += ops[j].kind == Op::Par;
        const int first = int(tops.size());
        beginInsertRows(QModelIndex(), first, first + newTops - 1);
        for (; int(i) < ops.size(); ++i)
            applyOne(ops[int(i)], false);
        endInsertRows();
    }

    std::vector<Top> tops;

private:
    static constexpr quintptr kRowMask = (quintptr(1) << 31) - 1;
    static int level(quintptr id) { return int(id >> 62); }
    static size_t top(quintptr id) { return size_t(id & kRowMask); }

    const CellTable& table(const QModelIndex& index) const
    {
        const quintptr id = index.internalId();
        if (level(id) == 0)
            return tops[size_t(index.row())].table;
        if (level(id) == 1)
            return tops[top(id)].subs[size_t(index.row())].table;
        return tops[size_t((id >> 31) & kRowMask)].subs[top(id)].leaves[size_t(index.row())];
    }

    // notify: the target row exists in the views already.
    void applyOne(const Op& op, bool notify)
    {
        switch (op.kind) {
        case Op::Par:
            tops.push_back(Top{op.table, {}});
            subTop = -1;
            break;
        case Op::Sub: {
            Top& t = tops.back();
            const int row = int(t.subs.size());
            if (notify)
                beginInsertRows(createIndex(int(tops.size()) - 1, 0, quintptr(0)), row, row);
            t.subs.push_back(Sub{op.table, {}});
            subTop = int(tops.size()) - 1;
            if (notify)
                endInsertRows();
            break;
        }
        case Op::SubSub: {
            Sub& s = tops[size_t(subTop)].subs.back();
            const int row = int(s.leaves.size());
            const bool old = notify || subTop != int(tops.size()) - 1;
            if (old)
                beginInsertRows(subIndex(), row, row);
            s.leaves.push_back(op.table);
            if (old)
                endInsertRows();
            break;
        }
        case Op::ParInfo:
        case Op::ParItem:
            extend(tops.back().table, op);
            if (notify) {
                const QModelIndex i = createIndex(int(tops.size()) - 1, 0, quintptr(0));
                emit dataChanged(i, i, {Qt::UserRole});
            }
            break;
        case Op::SubInfo:
        case Op::SubItem:
            extend(tops[size_t(subTop)].subs.back().table, op);
            if (notify || subTop != int(tops.size()) - 1) {
                const QModelIndex i = subIndex();
                emit dataChanged(i, i, {Qt::UserRole});
            }
            break;
        }
    }
    QModelIndex subIndex() const
    {
        return createIndex(int(tops[size_t(subTop)].subs.size()) - 1, 0,
                           (quintptr(1) << 62) | quintptr(subTop));
    }
    static void extend(CellTable& t, const Op& op)
    {
        if (op.kind == Op::ParInfo || op.kind == Op::SubInfo) {
            if (t.isEmpty())
                t.append(op.row);
            else
                t.last() += op.row;
        } else {
            t.append(op.row);
        }
    }

    int subTop = -1;  // top-level row of the last sub row
};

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
    int batch = 0;  // 0: one signal per operation
    void run()
    {
        const CellMap type = cell("Type", "Token"), name = cell("Token", "IN"),
                      raw = cell("Raw", "69 03 18"), addr = cell("ADDR", "3"),
                      point = cell("POINT", "1"), crc = cell("CRC5", "1d"), ok = cell("State", "Success"),
                      transfer = cell("BULK IN", "Bulk Transfer");
        OpBatch image, data;
        image.reserve(2 * batch);
        data.reserve(4 * batch);
        auto send = [&](OpBatch& b, bool imageModel, Op op) {
            if (!batch) {
                if (imageModel)
                    emit imageOp(op);
                else
                    emit dataOp(op);
            } else {
                b.append(std::move(op));
            }
        };
        for (int i = 1; i <= packets; ++i) {
            const CellMap number = cell("Package", QString::number(i));
            const CellTable top{CellRow{number, cell("Timestamp", QString::number(i * 125))},
                                CellRow{name, raw}};
            send(image, true, Op{Op::Par, top, {}});
            send(image, true, Op{Op::Sub, CellTable{CellRow{type}, CellRow{name, addr, point, crc}}, {}});

            const int inTransaction = (i - 1) % 3;
            const int transaction = (i - 1) / 3;
            if (inTransaction == 0 && transaction % 8 == 0)
                send(data, false, Op{Op::Par, CellTable{CellRow{transfer}}, {}});
            if (inTransaction == 0)
                send(data, false, Op{Op::Sub, CellTable{CellRow{number, name, addr, point}}, {}});
            send(data, false, Op{Op::SubSub, CellTable{CellRow{number}, CellRow{name, raw}}, {}});
            if (inTransaction == 2) {
                send(data, false, Op{Op::SubInfo, {}, CellRow{number}});
                send(data, false, Op{Op::SubItem, {}, CellRow{ok}});
            }
            if (batch && (i % batch == 0 || i == packets)) {
                emit imageBatch(std::move(image));
                emit dataBatch(std::move(data));
                image = OpBatch();
                data = OpBatch();
                image.reserve(2 * batch);
                data.reserve(4 * batch);
            }
        }
        emit done();
    }
signals:
    void imageOp(Op op);
    void dataOp(Op op);
    void imageBatch(OpBatch b);
    void dataBatch(OpBatch b);
    void done();
};

// Today's model: QStandardItems, one slot call per operation.
class ItemReceiver : public QObject
{
public:
    QStandardItemModel model;
    QStandardItem* root = nullptr;
    QStandardItem* sub = nullptr;

    static QStandardItem* item(const CellTable& t)
    {
        auto* it = new QStandardItem(QString());
        it->setData(QVariant::fromValue(t), Qt::UserRole);
        return it;
    }
    void apply(const Op& op)
    {
        switch (op.kind) {
        case Op::Par:
            root = item(op.table);
            model.appendRow(root);
            break;
        case Op::Sub:
            sub = item(op.table);
            root->insertRow(root->rowCount(), sub);
            break;
        case Op::SubSub:
            sub->insertRow(sub->rowCount(), item(op.table));
            break;
        default: {
            QStandardItem* target = op.kind == Op::ParInfo || op.kind == Op::ParItem ? root : sub;
            CellTable t = target->data(Qt::UserRole).value<CellTable>();
            if (op.kind == Op::ParInfo || op.kind == Op::SubInfo)
                t.last() += op.row;
            else
                t.append(op.row);
            target->setData(QVariant::fromValue(t), Qt::UserRole);
        }
        }
    }
};

struct Views {
    QTreeView image, data;
    explicit Views(QAbstractItemModel* imageModel, QAbstractItemModel* dataModel)
    {
        for (QTreeView* v : {&image, &data}) {
            v->setUniformRowHeights(true);
            v->resize(600, 600);
        }
        image.setModel(imageModel);
        data.setModel(dataModel);
        image.show();
        data.show();
        QCoreApplication::processEvents();
    }
};

void BM_VectorModel(benchmark::State& state)
{
    const int packets = int(state.range(0));
    const int batch = int(state.range(1));
    qRegisterMetaType<Op>();
    qRegisterMetaType<OpBatch>();
    size_t rss = 0;
    for (auto _ : state) {
        const size_t before = benchdata::residentBytes();
        VectorModel vImage, vData;
        ItemReceiver sImage, sData;
        QAbstractItemModel* imageModel = batch ? static_cast<QAbstractItemModel*>(&vImage) : &sImage.model;
        QAbstractItemModel* dataModel = batch ? static_cast<QAbstractItemModel*>(&vData) : &sData.model;
        Views views(imageModel, dataModel);
        // The packet view follows its newest row, as the program's auto-scroll does.
        QTimer scroll;
        scroll.setInterval(100);
        QObject::connect(&scroll, &QTimer::timeout, &views.image, [&views] { views.image.scrollToBottom(); });
        scroll.start();

        QThread thread;
        Sender s;
        s.packets = packets;
        s.batch = batch;
        s.moveToThread(&thread);
        QObject::connect(&s, &Sender::imageOp, &sImage.model, [&sImage](Op op) { sImage.apply(op); },
                         Qt::QueuedConnection);
        QObject::connect(&s, &Sender::dataOp, &sData.model, [&sData](Op op) { sData.apply(op); },
                         Qt::QueuedConnection);
        QObject::connect(&s, &Sender::imageBatch, &vImage, [&vImage](const OpBatch& b) { vImage.apply(b); },
                         Qt::QueuedConnection);
        QObject::connect(&s, &Sender::dataBatch, &vData, [&vData](const OpBatch& b) { vData.apply(b); },
                         Qt::QueuedConnection);
        QEventLoop loop;
        QObject::connect(&s, &Sender::done, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        QObject::connect(&thread, &QThread::started, &s, &Sender::run, Qt::DirectConnection);
        QElapsedTimer clock;
        clock.start();
        thread.start();
        loop.exec();
        // Until both views have laid out and painted every row they were told of.
        views.image.scrollToBottom();
        views.image.repaint();
        views.data.repaint();
        state.SetIterationTime(clock.nsecsElapsed() / 1e9);
        rss = benchdata::residentBytes() - before;
        thread.quit();
        thread.wait();
        if (imageModel->rowCount() != packets)
            state.SkipWithError("rows lost");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * packets);
    state.counters["bytes_per_packet"] = double(rss) / packets;
}

}  // namespace

// {packets, batch}: batch 0 is one queued signal per operation into QStandardItemModels, as
// the program does today; otherwise one signal per batch of packets into VectorModels.
BENCHMARK(BM_VectorModel)
    ->Args({300000, 0})->Args({300000, 4096})->Args({1000000, 4096})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

#include "proto_vectormodel.moc"
