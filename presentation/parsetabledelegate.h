// Painter of the parse view: a key/value/description table with an optional title bar.
#pragma once

#include <QStyledItemDelegate>

class parseTableDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit parseTableDelegate(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
