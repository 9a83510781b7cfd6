// The tree view's geometry: row heights, the scroll bars and the rows at a place.
#include "rowtreeview.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>

#include <algorithm>
#include <climits>

namespace {

// Rows of their own height walked to place a row outside the viewport; further rows are placed
// by the last height seen.
constexpr int kWalkRows = 256;

}  // namespace

// --- Geometry ----------------------------------------------------------------------------------

int RowTreeView::rowHeight(const QModelIndex& index) const
{
    if (uniformHeights)
        return uniformHeight();
    QAbstractItemDelegate* delegate = itemDelegate(index);
    if (!delegate || !index.isValid())
        return uniformHeight();
    int height = 0;
    const int columns = headerView->count();
    const QStyleOptionViewItem option = viewOptions();
    for (int c = 0; c < std::max(columns, 1); ++c) {
        const QModelIndex cell = c == index.column() ? index : index.sibling(index.row(), c);
        if (cell.isValid())
            height = std::max(height, itemDelegate(cell)->sizeHint(option, cell).height());
    }
    return std::max(height, 1);
}

int RowTreeView::uniformHeight() const
{
    if (defaultHeight > 0)
        return defaultHeight;
    int height = 0;
    if (model() && root.childRows > 0) {
        const QModelIndex first = model()->index(0, 0, rootIndex());
        if (QAbstractItemDelegate* delegate = itemDelegate(first))
            height = delegate->sizeHint(viewOptions(), first).height();
    }
    if (height <= 0)
        return std::max(fontMetrics().height(), 1);
    defaultHeight = height;
    return height;
}

bool RowTreeView::perPixel() const
{
    return !rowScroll;
}

qint64 RowTreeView::topRow() const
{
    const int value = verticalScrollBar()->value();
    return rowScroll ? value : value / uniformHeight();
}

int RowTreeView::topOffset() const
{
    return rowScroll ? 0 : verticalScrollBar()->value() % uniformHeight();
}

qint64 RowTreeView::yOfShownRow(qint64 row) const
{
    const qint64 top = topRow();
    if (uniformHeights)
        return (row - top) * uniformHeight() - topOffset();
    qint64 y = -topOffset();
    int last = uniformHeight();
    if (row >= top) {
        qint64 r = top;
        for (int walked = 0; r < row && walked < kWalkRows; ++r, ++walked) {
            last = rowHeight(placeOfShownRow(r).index);
            y += last;
        }
        return y + (row - r) * last;
    }
    qint64 r = top;
    for (int walked = 0; r > row && walked < kWalkRows; --r, ++walked) {
        last = rowHeight(placeOfShownRow(r - 1).index);
        y -= last;
    }
    return y - (r - row) * last;
}

qint64 RowTreeView::shownRowAtY(int y) const
{
    const qint64 total = shownRowCount();
    if (total == 0)
        return -1;
    const qint64 top = topRow();
    qint64 row;
    if (uniformHeights) {
        const qint64 h = uniformHeight();
        const qint64 at = qint64(y) + topOffset();
        row = top + (at >= 0 ? at / h : -((-at + h - 1) / h));
    } else {
        qint64 at = qint64(y) + topOffset();
        row = top;
        int walked = 0;
        if (at >= 0) {
            while (row < total) {
                const int h = rowHeight(placeOfShownRow(row).index);
                if (at < h)
                    break;
                at -= h;
                ++row;
                if (++walked >= kWalkRows) {
                    row += at / h;
                    break;
                }
            }
        } else {
            while (row > 0 && at < 0) {
                --row;
                const int h = rowHeight(placeOfShownRow(row).index);
                at += h;
                if (++walked >= kWalkRows && at < 0) {
                    row -= (-at + h - 1) / h;
                    break;
                }
            }
            if (at < 0)
                row = -1;
        }
    }
    return row >= 0 && row < total ? row : -1;
}

int RowTreeView::rowsThatFitFromBottom() const
{
    const int height = viewport()->height();
    const qint64 total = shownRowCount();
    if (uniformHeights)
        return int(std::min<qint64>(total, height / uniformHeight()));
    int fit = 0, used = 0;
    for (qint64 row = total - 1; row >= 0; --row) {
        used += rowHeight(placeOfShownRow(row).index);
        if (used > height)
            break;
        ++fit;
    }
    return fit;
}

void RowTreeView::updateScrollBars()
{
    if (!model() || !headerView)
        return;
    QScrollBar* bar = verticalScrollBar();
    const qint64 total = shownRowCount();
    const int viewHeight = viewport()->height();
    const bool wasRows = rowScroll;
    const bool atEnd = bar->maximum() > 0 && bar->value() == bar->maximum();
    const qint64 keepTop = topRow();
    const int keepOffset = topOffset();
    const qint64 h = uniformHeight();
    rowScroll = verticalScrollMode() != ScrollPerPixel || !uniformHeights || total * h > qint64(INT_MAX);
    if (!rowScroll) {
        const qint64 contents = total * h;
        bar->setSingleStep(std::max(viewHeight / int(viewHeight / h + 1), 2));
        bar->setPageStep(viewHeight);
        if (wasRows) {
            const QSignalBlocker block(bar);
            bar->setRange(0, int(std::max<qint64>(0, contents - viewHeight)));
            bar->setValue(atEnd ? bar->maximum() : int(std::min<qint64>(keepTop * h + keepOffset, bar->maximum())));
            viewport()->update();
        } else {
            bar->setRange(0, int(std::max<qint64>(0, contents - viewHeight)));
        }
    } else {
        const int fit = std::max(rowsThatFitFromBottom(), total > 0 ? 1 : 0);
        const int maximum = int(std::min<qint64>(std::max<qint64>(0, total - fit), INT_MAX));
        bar->setSingleStep(1);
        bar->setPageStep(std::max(fit, 1));
        if (!wasRows) {
            const QSignalBlocker block(bar);
            bar->setRange(0, maximum);
            bar->setValue(atEnd ? maximum : int(std::min<qint64>(keepTop, maximum)));
            viewport()->update();
        } else {
            bar->setRange(0, maximum);
        }
    }

    QScrollBar* across = horizontalScrollBar();
    const int width = viewport()->width();
    across->setPageStep(width);
    across->setSingleStep(std::max(width / 20, 2));
    across->setRange(0, std::max(0, headerView->length() - width));
}

void RowTreeView::updateGeometries()
{
    if (inGeometries || !headerView)
        return;
    inGeometries = true;
    const QSize hint = headerView->isHidden() ? QSize(0, 0) : headerView->sizeHint();
    setViewportMargins(0, hint.height(), 0, 0);
    const QRect area = viewport()->geometry();
    headerView->setGeometry(area.left(), area.top() - hint.height(), area.width(), hint.height());
    QMetaObject::invokeMethod(headerView, "updateGeometries");
    updateScrollBars();
    inGeometries = false;
    QAbstractItemView::updateGeometries();
}

void RowTreeView::scrollContentsBy(int dx, int dy)
{
    if (dx)
        headerView->setOffset(horizontalScrollBar()->value());
    if (dx || dy)
        viewport()->update();
}

int RowTreeView::horizontalOffset() const
{
    return headerView->offset();
}

int RowTreeView::verticalOffset() const
{
    if (!rowScroll)
        return verticalScrollBar()->value();
    return int(std::clamp<qint64>(topRow() * uniformHeight(), 0, INT_MAX));
}

bool RowTreeView::isIndexHidden(const QModelIndex&) const
{
    return false;
}

int RowTreeView::indentationOf(int level) const
{
    return (level + (rootDecoration ? 1 : 0)) * indent;
}

QRect RowTreeView::visualRect(const QModelIndex& index) const
{
    const qint64 row = shownRowOf(index);
    if (row < 0)
        return QRect();
    const qint64 y = yOfShownRow(row);
    const int h = rowHeight(index);
    int x = headerView->sectionViewportPosition(index.column());
    int w = headerView->sectionSize(index.column());
    if (index.column() == 0) {
        int level = 0;
        for (QModelIndex up = index.parent(); up.isValid() && up != rootIndex(); up = up.parent())
            ++level;
        const int i = indentationOf(level);
        w -= i;
        if (!isRightToLeft())
            x += i;
    }
    return QRect(x, int(std::clamp<qint64>(y, INT_MIN / 2, INT_MAX / 2)), w, h);
}

QModelIndex RowTreeView::indexAt(const QPoint& point) const
{
    const qint64 row = shownRowAtY(point.y());
    if (row < 0)
        return QModelIndex();
    const QModelIndex index = indexOfShownRow(row);
    const int column = headerView->logicalIndexAt(point.x());
    if (column < 0)
        return QModelIndex();
    return column == 0 ? index : index.sibling(index.row(), column);
}

void RowTreeView::scrollToShownRow(qint64 row, int yInViewport)
{
    QScrollBar* bar = verticalScrollBar();
    if (!rowScroll) {
        const qint64 value = row * uniformHeight() - yInViewport;
        bar->setValue(int(std::clamp<qint64>(value, 0, bar->maximum())));
        return;
    }
    // The row that ends up at the top: walk up from row by the pixels above it.
    qint64 top = row;
    int space = yInViewport;
    while (top > 0 && space > 0) {
        const int h = rowHeight(indexOfShownRow(top - 1));
        if (space < h)
            break;
        space -= h;
        --top;
    }
    bar->setValue(int(std::clamp<qint64>(top, 0, bar->maximum())));
}

void RowTreeView::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    if (!index.isValid() || !model() || index.model() != model())
        return;
    executeDelayedItemsLayout();
    // Rows under collapsed parents are shown first.
    for (QModelIndex up = index.parent(); up.isValid() && up != rootIndex() && state() == NoState; up = up.parent())
        if (!isExpanded(up))
            expand(up);
    const qint64 row = shownRowOf(index);
    if (row < 0)
        return;
    updateScrollBars();
    const int area = viewport()->height();
    const int h = rowHeight(index);
    const qint64 y = yOfShownRow(row);
    if (hint == EnsureVisible) {
        if (y >= 0 && y + h <= area) {
            // In sight already.
        } else if (y < 0 || h > area) {
            scrollToShownRow(row, 0);
        } else {
            scrollToShownRow(row, area - h);
        }
    } else if (hint == PositionAtTop) {
        scrollToShownRow(row, 0);
    } else if (hint == PositionAtBottom) {
        scrollToShownRow(row, area - h);
    } else {
        scrollToShownRow(row, (area - h) / 2);
    }

    // Across: the column.
    const int width = viewport()->width();
    const int offset = headerView->offset();
    const int position = headerView->sectionPosition(index.column());
    const int cell = headerView->sectionSize(index.column());
    if (hint == PositionAtCenter) {
        horizontalScrollBar()->setValue(position - (width - cell) / 2);
    } else if (position - offset < 0 || cell > width) {
        horizontalScrollBar()->setValue(position);
    } else if (position - offset + cell > width) {
        horizontalScrollBar()->setValue(position - width + cell);
    }
}
