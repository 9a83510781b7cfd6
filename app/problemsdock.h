// The "Problems" dock: every problem of the held capture grouped by kind, each selecting its packet.
#pragma once

#include "busanalysisrunner.h"

#include <QAbstractItemModel>
#include <QDockWidget>
#include <QPointer>

#include <vector>

class QTreeView;

// Kinds at the top ("STALL (6)"), their problems below (text, packet number, endpoint).
class ProblemsModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    using QAbstractItemModel::QAbstractItemModel;
    // The store position of a problem's packet, on its rows; -1 on a kind's.
    static constexpr int PositionRole = Qt::UserRole;

    void setReport(BusReportPtr report);
    // The kind of a top-level row.
    busanalysis::ProblemKind kindOf(int row) const { return groups[size_t(row)].kind; }

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    struct Group {
        busanalysis::ProblemKind kind;
        std::vector<const busanalysis::Problem*> items;
    };
    BusReportPtr report;
    std::vector<Group> groups;
};

class ProblemsDock : public QDockWidget
{
    Q_OBJECT

public:
    ProblemsDock(BusAnalysisRunner* runner, QWidget* parent = nullptr);
    ~ProblemsDock() override;

    QTreeView* view() const { return tree; }
    ProblemsModel* problems() const { return model; }

signals:
    // A problem was picked: its packet's store position.
    void packetSelected(int position);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void showReport(const BusReportPtr& report);

    // The window owns the runner and may delete it before this widget.
    QPointer<BusAnalysisRunner> runner;
    QTreeView* tree;
    ProblemsModel* model;
};
