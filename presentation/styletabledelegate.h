// Painter of the packet and transfers views: each table row is a group of two-line cells.
#pragma once

#include "cells.h"

#include <QHash>
#include <QStyledItemDelegate>

#include <deque>
#include <vector>

class StyleTableDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit StyleTableDelegate(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    // The measured cell widths of a table in one font, kept for the tables painted lately.
    // An entry holds its table, so the shared data it is found by cannot be reused meanwhile.
    struct Widths {
        CellTable table;
        QString font;
        std::vector<int> widths;
        std::vector<int> valueWidths;  // each cell's value alone
        int sum = 0;
        int largest = 0;
        int widest = -1;
        // The widest cell's value as last elided, and the width it was elided to.
        mutable int elidedWidth = -1;
        mutable QString elidedValue;
    };
    const Widths& measured(const CellTable& table, const QFontMetrics& fm, const QString& font) const;
    mutable QHash<const void*, Widths> widthCache;
    mutable std::deque<const void*> widthOrder;
    // The narrowest width the widest cell is given, for the font it was measured in.
    mutable QString sampleFont;
    mutable int sampleWidth = 0;
};
