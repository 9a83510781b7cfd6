// The item model behind the three tree views: blocks of cells grown into a tree of three levels.
#pragma once

#include "cells.h"

#include <QStandardItemModel>

class QStandardItem;

// Every item carries one CellTable under Qt::UserRole; the delegates paint it. New rows always
// attach to the most recently appended parent, in the order the worker's signals arrive.
class CustomTreeModel : public QStandardItemModel
{
    Q_OBJECT

public:
    explicit CustomTreeModel(QObject *parent);

    // Removes every row and the header labels, and forgets the last parents.
    void clearAll();

    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

public slots:
    void appendRowPar(QString package_name, CellTable tableData);
    void appendRowSub(QString package_name, CellTable tableData);
    void appendRowSubSub(QString package_name, CellTable tableData);
    void appendRowParInfo(CellRow tableData);
    void appendRowParItem(CellRow tableData);
    void appendRowSubInfo(CellRow itemData);
    void appendRowSubItem(CellRow itemData);

private:
    // The top-level item appended last, and the second-level item appended last. Both point
    // into the model's own tree and are nulled whenever the tree is cleared.
    QStandardItem *rootItem = nullptr;
    QStandardItem *subItem = nullptr;
};
