// Painter of the packet and transfers views: each table row is a group of two-line cells.
#pragma once

#include <QStyledItemDelegate>

class StyleTableDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit StyleTableDelegate(QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};
