// The packet tree model: appends, in-place extension of the last items, and clearing.
#include "customtreemodel.h"

#include <QDebug>
#include <QStandardItem>

namespace {

QStandardItem *newItem(const QString &name, const CellTable &table)
{
    auto *item = new QStandardItem(name);
    // Stored before insertion so that rowsInserted already finds the table.
    item->setData(QVariant::fromValue(table), Qt::UserRole);
    return item;
}

// The table stored in target, or false (with the log line) when it holds something else.
bool storedTable(const QStandardItem *target, CellTable *table)
{
    const QVariant v = target->data(Qt::UserRole);
    if (!v.isValid() || !v.canConvert<CellTable>()) {
        qDebug("Invalid or incompatible data type");
        return false;
    }
    *table = v.value<CellTable>();
    return true;
}

// Widens the last row of target's table by the cells of row.
void extendLastRow(QStandardItem *target, const CellRow &row)
{
    CellTable table;
    if (!storedTable(target, &table))
        return;
    // An empty table has no last row to widen: the cells become its first row.
    if (table.isEmpty())
        table.append(row);
    else
        table.last() += row;
    target->setData(QVariant::fromValue(table), Qt::UserRole);
}

void appendTableRow(QStandardItem *target, const CellRow &row)
{
    CellTable table;
    if (!storedTable(target, &table))
        return;
    table.append(row);
    target->setData(QVariant::fromValue(table), Qt::UserRole);
}

} // namespace

CustomTreeModel::CustomTreeModel(QObject *parent) : QStandardItemModel(parent)
{
    registerCellMetaTypes();
}

void CustomTreeModel::appendRowPar(QString package_name, CellTable tableData)
{
    QStandardItem *item = newItem(package_name, tableData);
    appendRow(item);
    rootItem = item;
}

void CustomTreeModel::appendRowSub(QString package_name, CellTable tableData)
{
    if (!rootItem) {
        qDebug(">>>rootItem is null");
        return;
    }
    QStandardItem *item = newItem(package_name, tableData);
    rootItem->insertRow(rootItem->rowCount(), item);
    subItem = item;
}

void CustomTreeModel::appendRowSubSub(QString package_name, CellTable tableData)
{
    if (!subItem) {
        qDebug(">>>subItem is null");
        return;
    }
    subItem->insertRow(subItem->rowCount(), newItem(package_name, tableData));
}

void CustomTreeModel::appendRowParInfo(CellRow tableData)
{
    if (!rootItem) {
        qDebug("rootItem is null");
        return;
    }
    extendLastRow(rootItem, tableData);
}

void CustomTreeModel::appendRowParItem(CellRow tableData)
{
    if (!rootItem) {
        qDebug("rootItem is null");
        return;
    }
    appendTableRow(rootItem, tableData);
}

void CustomTreeModel::appendRowSubInfo(CellRow itemData)
{
    if (!subItem) {
        qDebug("subItem is null");
        return;
    }
    extendLastRow(subItem, itemData);
}

void CustomTreeModel::appendRowSubItem(CellRow itemData)
{
    if (!subItem) {
        qDebug("subItem i null");
        return;
    }
    appendTableRow(subItem, itemData);
}

void CustomTreeModel::clearAll()
{
    beginResetModel();
    clear();
    rootItem = nullptr;
    subItem = nullptr;
    endResetModel();
}

QVariant CustomTreeModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return QVariant();
    // The delegates draw the cells; the item text itself is never painted.
    if (role == Qt::DisplayRole)
        return QVariant(QString());
    return QStandardItemModel::data(index, role);
}
