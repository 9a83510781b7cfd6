// The Statistics window: the statistics tables of the held capture, sortable, copied as text or CSV.
#pragma once

#include "busanalysisrunner.h"
#include "busreport.h"

#include <QAbstractTableModel>
#include <QWidget>
#include <QPointer>

#include <vector>

class QSortFilterProxyModel;
class QTableView;
class Ui_StatisticsWindow;

// One statistics table for a view: text to show, a value to sort by.
class StatisticsTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    using QAbstractTableModel::QAbstractTableModel;
    // Sorts by this role: the number of a numeric cell, the text of another.
    static constexpr int SortRole = Qt::UserRole;

    // Takes a new table; the same columns and rows keep the views' selection.
    void setTable(busreport::Table t);
    const busreport::Table& table() const { return shown; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    busreport::Table shown;
};

class StatisticsWindow : public QWidget
{
    Q_OBJECT

public:
    StatisticsWindow(BusAnalysisRunner* runner, QWidget* parent = nullptr);
    ~StatisticsWindow() override;

    // The table of a tab ("Endpoints", "Devices", "Requests", "Bus"); null for another name.
    QTableView* tableView(const QString& name) const;
    const StatisticsTableModel* model(const QString& name) const;
    // The current tab's table: all of it aligned as buslens-dump prints it, or as CSV.
    QString currentText() const;
    QString currentCsv() const;
    // The selected rows of the current tab, tab-separated with a header line, in view order.
    QString selectedText() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showReport(const BusReportPtr& report);
    void showProgress(quint32 done, quint32 total);
    int currentIndex() const;

    Ui_StatisticsWindow* ui;
    // The window owns the runner and may delete it before this widget.
    QPointer<BusAnalysisRunner> runner;
    struct Tab {
        StatisticsTableModel* model;
        QSortFilterProxyModel* proxy;
        QTableView* view;
    };
    std::vector<Tab> tabs;
};
