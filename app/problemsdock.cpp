// The Problems dock: a two-level model over the latest report, kept expanded as it was across updates.
#include "problemsdock.h"

#include "busreport.h"

#include <QHeaderView>
#include <QSet>
#include <QTreeView>

using namespace busanalysis;

namespace {
// internalId of a kind's row; a problem's row holds its kind's row + 1.
constexpr quintptr kTop = 0;
}  // namespace

// Sorts the report's problems into one bucket per kind and keeps the buckets that hold something.
// The groups point into the report's own problems, so the report member must stay held as long as
// the groups are in use. A null report leaves an empty model.
void ProblemsModel::setReport(BusReportPtr r)
{
    beginResetModel();
    report = std::move(r);
    groups.clear();
    if (report) {
        // One bucket for each kind, indexed by the kind's number, so a problem's kind must lie
        // below kProblemKinds. Within a bucket the problems keep the report's order.
        std::vector<Group> byKind(kProblemKinds);
        for (int k = 0; k < kProblemKinds; ++k)
            byKind[size_t(k)].kind = ProblemKind(k);
        for (const Problem& p : report->problems)
            byKind[size_t(p.kind)].items.push_back(&p);
        // Empty kinds are dropped here, so a row is not a kind's number: with problems of kinds 1
        // and 4 only, the rows are 0 and 1. Use kindOf to get from one to the other.
        for (Group& g : byKind)
            if (!g.items.empty())
                groups.push_back(std::move(g));
    }
    endResetModel();
}

QModelIndex ProblemsModel::index(int row, int column, const QModelIndex& parent) const
{
    if (row < 0 || column < 0 || column >= 3)
        return QModelIndex();
    if (!parent.isValid())
        return size_t(row) < groups.size() ? createIndex(row, column, kTop) : QModelIndex();
    if (parent.internalId() != kTop || size_t(parent.row()) >= groups.size())
        return QModelIndex();
    if (size_t(row) >= groups[size_t(parent.row())].items.size())
        return QModelIndex();
    // The id carries the way back to the parent: a problem under top row 2 gets id 3, and parent()
    // takes 1 off again. The added 1 keeps children of row 0 apart from kTop.
    return createIndex(row, column, quintptr(parent.row()) + 1);
}

QModelIndex ProblemsModel::parent(const QModelIndex& child) const
{
    if (!child.isValid() || child.internalId() == kTop)
        return QModelIndex();
    return createIndex(int(child.internalId() - 1), 0, kTop);
}

int ProblemsModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return int(groups.size());
    // Only column 0 of a kind's row has children, which matches the column parent() returns.
    // Problems have none, so the tree ends at two levels.
    if (parent.internalId() == kTop && parent.column() == 0 && size_t(parent.row()) < groups.size())
        return int(groups[size_t(parent.row())].items.size());
    return 0;
}

int ProblemsModel::columnCount(const QModelIndex&) const
{
    return 3;
}

QVariant ProblemsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return QVariant();
    if (index.internalId() == kTop) {
        const Group& g = groups[size_t(index.row())];
        if (role == Qt::DisplayRole && index.column() == 0)
            return QStringLiteral("%1 (%2)").arg(QLatin1String(problemKindName(g.kind))).arg(g.items.size());
        if (role == PositionRole)
            return -1;
        return QVariant();
    }
    // Past the branch above the id is at least 1, so taking 1 off gives the group and the row
    // gives the problem in it.
    const Problem& p = *groups[size_t(index.internalId() - 1)].items[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        if (index.column() == 0)
            return QString::fromStdString(p.text);
        // Shown counting from 1 while PositionRole stays counting from 0: position 0 reads as
        // packet 1.
        if (index.column() == 1)
            return QString::number(quint64(p.position) + 1);
        // Address 0xFF leaves the endpoint cell empty; address 5 with endpoint 1 reads "5.1".
        if (p.address == 0xFF)
            return QString();
        return QStringLiteral("%1.%2").arg(p.address).arg(p.endpoint);
    case Qt::TextAlignmentRole: return index.column() == 1 ? int(Qt::AlignRight | Qt::AlignVCenter) : QVariant();
    case PositionRole: return int(p.position);
    default: return QVariant();
    }
}

QVariant ProblemsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    static const char* const kHeaders[] = {"Problem", "Packet", "Endpoint"};
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < 3)
        return QString::fromLatin1(kHeaders[section]);
    return QVariant();
}

ProblemsDock::ProblemsDock(BusAnalysisRunner* analysis, QWidget* parent)
    : QDockWidget(QStringLiteral("Problems"), parent), runner(analysis)
{
    setObjectName(QStringLiteral("dock_problems"));
    setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable | QDockWidget::DockWidgetClosable);
    tree = new QTreeView(this);
    tree->setObjectName(QStringLiteral("tree_problems"));
    tree->setUniformRowHeights(true);
    tree->setAlternatingRowColors(false);
    model = new ProblemsModel(this);
    tree->setModel(model);
    tree->header()->setStretchLastSection(false);
    tree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    setWidget(tree);
    connect(runner, &BusAnalysisRunner::reportReady, this, &ProblemsDock::showReport);
    // Connected after setModel, which gives the tree the selection model used here. The validity
    // check matters because an invalid index has no data and toInt() makes that 0, which would
    // pass for the first packet. Kind rows answer -1 and select nothing.
    connect(tree->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this](const QModelIndex& current) {
        const int position = current.data(ProblemsModel::PositionRole).toInt();
        if (current.isValid() && position >= 0)
            emit packetSelected(position);
    });
    // A report finished before this dock existed sends no further signal, so it is fetched here.
    if (runner->latest())
        showReport(runner->latest());
}

ProblemsDock::~ProblemsDock()
{
    // Needed besides hideEvent, since that override no longer runs once this destructor has ended.
    if (runner)
        runner->setWatched(this, false);
}

void ProblemsDock::showEvent(QShowEvent* event)
{
    QDockWidget::showEvent(event);
    if (runner)
        runner->setWatched(this, true);
}

void ProblemsDock::hideEvent(QHideEvent* event)
{
    QDockWidget::hideEvent(event);
    if (runner)
        runner->setWatched(this, false);
}

void ProblemsDock::showReport(const BusReportPtr& report)
{
    // The groups open and the problem picked stay so in the new list.
    QSet<int> expanded;
    // Remembered by kind and not by row, as rows shift when a kind appears or goes. This has to be
    // read before setReport replaces the rows.
    for (int r = 0; r < model->rowCount(); ++r)
        if (tree->isExpanded(model->index(r, 0)))
            expanded << int(model->kindOf(r));
    const QModelIndex current = tree->currentIndex();
    // Gives 0 when nothing is current, but kind is then -1 and matches no group, so the 0 is not
    // used.
    const int position = current.data(ProblemsModel::PositionRole).toInt();
    const int kind = current.isValid()
                         ? int(model->kindOf(current.parent().isValid() ? current.parent().row() : current.row()))
                         : -1;
    {
        // Keeps the restored current row from emitting packetSelected as if the user had picked it
        // again.
        const QSignalBlocker quiet(tree->selectionModel());
        model->setReport(report);
        for (int r = 0; r < model->rowCount(); ++r) {
            const QModelIndex top = model->index(r, 0);
            if (expanded.contains(int(model->kindOf(r))))
                tree->setExpanded(top, true);
            if (int(model->kindOf(r)) != kind)
                continue;
            // A negative position means the kind's own row was current, so that row is chosen
            // again.
            if (position < 0) {
                tree->setCurrentIndex(top);
                continue;
            }
            // The problem is found again by its packet; of several of the same kind at one packet
            // the first is taken. With no match, no row is made current.
            for (int c = 0; c < model->rowCount(top); ++c) {
                const QModelIndex item = model->index(c, 0, top);
                if (item.data(ProblemsModel::PositionRole).toInt() == position) {
                    tree->setCurrentIndex(item);
                    break;
                }
            }
        }
    }
}
