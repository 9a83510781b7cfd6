// The Statistics window: four sortable tables fed by the background count, with copy as text or CSV.
#include "statisticswindow.h"

#include "ui_statisticswindow.h"

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QKeyEvent>
#include <QSortFilterProxyModel>
#include <QTableView>

#include <algorithm>

namespace {
// Gives each tab its title, its object name and its place: tabs, this list and the tables of a
// report are matched by index, so their order must agree.
const char* const kTables[] = {"Endpoints", "Devices", "Requests", "Bus"};
}  // namespace

void StatisticsTableModel::setTable(busreport::Table t)
{
    // With the same columns and row count the cells are replaced in place, so the view keeps its
    // selection and scroll position while counts update. A table going from 12 rows to 13 takes
    // the reset below, which drops the selection.
    if (t.columns == shown.columns && t.rows.size() == shown.rows.size()) {
        shown = std::move(t);
        if (!shown.rows.empty())
            emit dataChanged(index(0, 0), index(int(shown.rows.size()) - 1, int(shown.columns.size()) - 1));
        return;
    }
    beginResetModel();
    shown = std::move(t);
    endResetModel();
}

int StatisticsTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(shown.rows.size());
}

int StatisticsTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(shown.columns.size());
}

QVariant StatisticsTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || size_t(index.row()) >= shown.rows.size())
        return QVariant();
    const auto& row = shown.rows[size_t(index.row())];
    // A row may hold fewer cells than there are columns; the rest show empty.
    if (size_t(index.column()) >= row.size())
        return QVariant();
    const busreport::Cell& cell = row[size_t(index.column())];
    switch (role) {
    case Qt::DisplayRole: return QString::fromStdString(cell.text);
    // Numeric cells sort by value, so 9 comes before 10; as text "10" would come first.
    case SortRole: return cell.numeric ? QVariant(cell.value) : QVariant(QString::fromStdString(cell.text));
    case Qt::TextAlignmentRole: return int((cell.numeric ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    default: return QVariant();
    }
}

QVariant StatisticsTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // A negative section turns into a huge size_t and fails the test, so it goes to the base
    // class, as the vertical header does.
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && size_t(section) < shown.columns.size())
        return QString::fromStdString(shown.columns[size_t(section)]);
    return QAbstractTableModel::headerData(section, orientation, role);
}

StatisticsWindow::StatisticsWindow(BusAnalysisRunner* analysis, QWidget* parent)
    : QWidget(parent, Qt::Window), ui(new Ui_StatisticsWindow), runner(analysis)
{
    ui->setupUi(this);
    setObjectName(QStringLiteral("window_statistics"));
    for (const char* name : kTables) {
        Tab tab;
        tab.model = new StatisticsTableModel(this);
        tab.proxy = new QSortFilterProxyModel(this);
        tab.proxy->setSourceModel(tab.model);
        tab.proxy->setSortRole(StatisticsTableModel::SortRole);
        tab.view = new QTableView(ui->tabs);
        tab.view->setObjectName(QStringLiteral("table_") + QString::fromLatin1(name).toLower());
        tab.view->setModel(tab.proxy);
        // Enabling sorting sorts at once by the header's current section, so the call that clears
        // the sort column has to follow it.
        tab.view->setSortingEnabled(true);
        tab.view->sortByColumn(-1, Qt::AscendingOrder);  // capture order until a header is clicked
        tab.view->setSelectionBehavior(QAbstractItemView::SelectRows);
        tab.view->setEditTriggers(QAbstractItemView::NoEditTriggers);
        tab.view->verticalHeader()->hide();
        tab.view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        tab.view->horizontalHeader()->setStretchLastSection(true);
        // Lets eventFilter take the Copy key before the table handles it.
        tab.view->installEventFilter(this);
        ui->tabs->addTab(tab.view, QString::fromLatin1(name));
        tabs.push_back(tab);
    }
    ui->progress_count->hide();
    connect(runner, &BusAnalysisRunner::reportReady, this, &StatisticsWindow::showReport);
    connect(runner, &BusAnalysisRunner::progress, this, &StatisticsWindow::showProgress);
    connect(ui->pb_copy_text, &QPushButton::clicked, this,
            [this] { QApplication::clipboard()->setText(currentText()); });
    connect(ui->pb_copy_csv, &QPushButton::clicked, this, [this] { QApplication::clipboard()->setText(currentCsv()); });
    if (runner->latest())
        showReport(runner->latest());
}

StatisticsWindow::~StatisticsWindow()
{
    if (runner)
        runner->setWatched(this, false);
    // Frees only the struct of pointers; the widgets are children of this window and go with it.
    delete ui;
}

QTableView* StatisticsWindow::tableView(const QString& name) const
{
    for (size_t i = 0; i < tabs.size(); ++i)
        if (name == QLatin1String(kTables[i]))
            return tabs[i].view;
    return nullptr;
}

const StatisticsTableModel* StatisticsWindow::model(const QString& name) const
{
    for (size_t i = 0; i < tabs.size(); ++i)
        if (name == QLatin1String(kTables[i]))
            return tabs[i].model;
    return nullptr;
}

int StatisticsWindow::currentIndex() const
{
    // The tab widget answers -1 when it has no current tab; 0 keeps the result usable as an index
    // into tabs.
    return std::max(0, ui->tabs->currentIndex());
}

// The table of the current tab in the order its view shows the rows.
static busreport::Table viewOrder(const QSortFilterProxyModel* proxy, const StatisticsTableModel* model)
{
    // Copied whole to keep everything but the rows, which are then refilled through the proxy: if
    // view row 0 maps to source row 4, the model's row 4 comes first.
    busreport::Table t = model->table();
    t.rows.clear();
    for (int r = 0; r < proxy->rowCount(); ++r)
        t.rows.push_back(model->table().rows[size_t(proxy->mapToSource(proxy->index(r, 0)).row())]);
    return t;
}

QString StatisticsWindow::currentText() const
{
    const Tab& tab = tabs[size_t(currentIndex())];
    return QString::fromStdString(busreport::text({viewOrder(tab.proxy, tab.model)}));
}

QString StatisticsWindow::currentCsv() const
{
    const Tab& tab = tabs[size_t(currentIndex())];
    return QString::fromStdString(busreport::csv(viewOrder(tab.proxy, tab.model)));
}

QString StatisticsWindow::selectedText() const
{
    const Tab& tab = tabs[size_t(currentIndex())];
    std::vector<int> viewRows;
    for (const QModelIndex& i : tab.view->selectionModel()->selectedRows())
        viewRows.push_back(i.row());
    // selectedRows() promises no order, so the rows are sorted as the view shows them. This must
    // come before mapping to the source: view rows 0 and 2 may map to 7 and 3, and sorting those
    // would undo the view's order.
    std::sort(viewRows.begin(), viewRows.end());
    std::vector<int> rows;
    rows.reserve(viewRows.size());
    for (int r : viewRows)
        rows.push_back(tab.proxy->mapToSource(tab.proxy->index(r, 0)).row());
    return QString::fromStdString(busreport::tabSeparated(tab.model->table(), rows));
}

void StatisticsWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (runner)
        runner->setWatched(this, true);
}

void StatisticsWindow::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (runner)
        runner->setWatched(this, false);
}

bool StatisticsWindow::eventFilter(QObject* watched, QEvent* event)
{
    // The filter sits on every table, but the copy is made from the current tab. Returning true
    // stops the table's own copy from replacing the clipboard text.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
        QApplication::clipboard()->setText(selectedText());
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void StatisticsWindow::showReport(const BusReportPtr& report)
{
    // Reads through the pointer, so the report must not be null; the constructor checks latest()
    // before calling this.
    const std::vector<busreport::Table> tables = busreport::statisticsTables(*report);
    for (size_t i = 0; i < tabs.size() && i < tables.size(); ++i)
        tabs[i].model->setTable(tables[i]);
    ui->label_counted->setText(QStringLiteral("%1 packets counted").arg(report->packetsSeen));
}

void StatisticsWindow::showProgress(quint32 done, quint32 total)
{
    // Also covers 0 of 0. The label keeps its last text here until showReport writes the final
    // count.
    if (done >= total) {
        ui->progress_count->hide();
        return;
    }
    // The bar counts in thousands, so that any store fits its int range.
    ui->progress_count->setRange(0, int(total / 1024 + 1));
    // Stays below the maximum while counting runs: with a total of 3000 the range is 0 to 3, and
    // 2999 done gives 2. The added 1 also avoids a range of 0 to 0 for totals under 1024, which Qt
    // shows as a busy bar.
    ui->progress_count->setValue(int(done / 1024));
    ui->progress_count->show();
    ui->label_counted->setText(QStringLiteral("Counting: %1 of %2 packets").arg(done).arg(total));
}
