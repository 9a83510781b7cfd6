// The packet view fed in batches to 10^8 rows, as a long live capture feeds it: after each batch
// the view goes to its end and paints, so the cycles a second are the repaints a second the view
// allows at that many rows. The model is a stand-in of any length (every row the same two-line
// packet table, painted by the real delegate): the real model at 10^8 rows holds more memory than
// this machine spares beside the other jobs.
//
//   BM_ViewFeed/100000000   batches of 100 000 rows up to 10^8; repaints/s near 10^6, 10^7, 10^8
#include "benchdata.h"
#include "cells.h"
#include "modelroles.h"
#include "rowtreeview.h"
#include "styletabledelegate.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

CellRow cells(std::initializer_list<std::pair<const char*, const char*>> pairs)
{
    CellRow row;
    for (const auto& [key, value] : pairs) {
        CellMap cell;
        const QStringList parts = QString::fromLatin1(key).split(QLatin1Char('#'));
        cell.insert(QStringLiteral("key"), parts.value(0));
        if (parts.size() > 1)
            cell.insert(QStringLiteral("mcolor"), QLatin1Char('#') + parts.value(1));
        if (parts.size() > 2)
            cell.insert(QStringLiteral("kcolor"), QLatin1Char('#') + parts.value(2));
        cell.insert(QStringLiteral("value"), QString::fromLatin1(value));
        row << cell;
    }
    return row;
}

// Rows without storage, each with one child, like the packet view's packets and their fields.
class FeedModel : public QAbstractItemModel
{
public:
    FeedModel()
    {
        table = {cells({{"Package#000000#f8f8ff", "12345678"}, {"Timestamp#228b22", "102.48146 s"}}),
                 cells({{"Data#ba55d3", "DATA0"}, {"Raw#000000#caebd8", "C3 80 06 00 01 00 00 40 00 DD 94"}})};
    }
    void append(int n)
    {
        beginInsertRows(QModelIndex(), rows, rows + n - 1);
        rows += n;
        endInsertRows();
    }
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override
    {
        if (column != 0 || row < 0 || row >= rowCount(parent))
            return QModelIndex();
        return createIndex(row, 0, quintptr(parent.isValid() ? parent.row() + 1 : 0));
    }
    QModelIndex parent(const QModelIndex& child) const override
    {
        return child.isValid() && child.internalId() ? createIndex(int(child.internalId() - 1), 0, quintptr(0))
                                                     : QModelIndex();
    }
    int rowCount(const QModelIndex& parent = QModelIndex()) const override
    {
        return !parent.isValid() ? rows : parent.internalId() == 0 ? 1 : 0;
    }
    int columnCount(const QModelIndex& = QModelIndex()) const override { return 1; }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid())
            return QVariant();
        if (role == ModelRole::Table)
            return QVariant::fromValue(table);
        return role == Qt::DisplayRole ? QVariant(QString()) : QVariant();
    }
    QVariant headerData(int, Qt::Orientation o, int role) const override
    {
        return o == Qt::Horizontal && role == Qt::DisplayRole ? QVariant(QStringLiteral("Package View")) : QVariant();
    }

private:
    int rows = 0;
    CellTable table;
};

void BM_ViewFeed(benchmark::State& state)
{
    const qint64 target = state.range(0);
    const int batch = 100000;
    for (auto _ : state) {
        FeedModel model;
        RowTreeView view;
        view.setRootIsDecorated(true);
        view.setUniformRowHeights(true);
        view.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        view.setModel(&model);
        view.setItemDelegate(new StyleTableDelegate(&view));
        view.resize(1200, 600);
        view.show();
        QCoreApplication::processEvents();
        model.append(1);
        view.expand(model.index(0, 0));
        std::vector<double> cycleMs;
        cycleMs.reserve(size_t(target / batch) + 1);
        quint64 lastVisits = 0;
        QElapsedTimer clock;
        while (model.rowCount() < target) {
            clock.start();
            const quint64 before = view.rowsVisited();
            model.append(int(std::min<qint64>(batch, target - model.rowCount())));
            lastVisits = view.rowsVisited() - before;
            view.scrollToBottom();
            view.viewport()->repaint();
            QCoreApplication::processEvents();
            cycleMs.push_back(clock.nsecsElapsed() / 1e6);
        }
        // Repaints a second near a row count: over the 20 cycles before it.
        auto rateAt = [&](qint64 rows) {
            const size_t end = size_t(std::min<qint64>(rows / batch, qint64(cycleMs.size())));
            const size_t begin = end > 20 ? end - 20 : 0;
            double ms = 0;
            for (size_t i = begin; i < end; ++i)
                ms += cycleMs[i];
            return end > begin ? 1000.0 * double(end - begin) / ms : 0.0;
        };
        state.counters["repaints_per_s_1e6"] = rateAt(1000000);
        state.counters["repaints_per_s_1e7"] = rateAt(10000000);
        state.counters["repaints_per_s_1e8"] = rateAt(100000000);
        state.counters["last_append_rows_visited"] = double(lastVisits);
        state.counters["rows"] = double(model.rowCount());
        state.counters["rss_MB"] = benchdata::residentBytes() / 1048576.0;
        // The end is in sight: its last row is painted at the bottom.
        const QModelIndex last = model.index(model.rowCount() - 1, 0);
        state.counters["last_row_shown"] = view.viewport()->rect().contains(view.visualRect(last)) ? 1 : 0;
    }
}
BENCHMARK(BM_ViewFeed)->Arg(10000000)->Arg(100000000)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
