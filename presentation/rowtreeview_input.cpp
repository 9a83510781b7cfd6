// The tree view's keys, mouse and selection.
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

// Rows a keyboard search looks at past the current one.
constexpr int kSearchRows = 1000;

}  // namespace

// --- Keys, mouse, selection --------------------------------------------------------------------

qint64 RowTreeView::pageStepRows(qint64 from, int direction) const
{
    const int height = viewport()->height();
    if (uniformHeights)
        return std::max<qint64>(1, height / uniformHeight());
    qint64 rows = 0;
    int used = 0;
    const qint64 total = shownRowCount();
    for (qint64 r = from + direction; r >= 0 && r < total; r += direction) {
        used += rowHeight(indexOfShownRow(r));
        if (used > height)
            break;
        ++rows;
    }
    return std::max<qint64>(rows, 1);
}

QModelIndex RowTreeView::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers)
{
    executeDelayedItemsLayout();
    const qint64 total = shownRowCount();
    const QModelIndex current = currentIndex();
    if (!current.isValid())
        return total > 0 ? indexOfShownRow(0) : QModelIndex();
    qint64 row = shownRowOf(current);
    if (row < 0)
        row = 0;
    QScrollBar* across = horizontalScrollBar();
    switch (cursorAction) {
    case MoveNext:
    case MoveDown: row = std::min(row + 1, total - 1); break;
    case MovePrevious:
    case MoveUp: row = std::max<qint64>(row - 1, 0); break;
    case MoveLeft: {
        if (isExpanded(current) && across->value() == across->minimum()) {
            collapse(current);
            return current;
        }
        const QModelIndex up = current.parent();
        if (style()->styleHint(QStyle::SH_ItemView_ArrowKeysNavigateIntoChildren, nullptr, this) && up.isValid() &&
            up != rootIndex())
            return up;
        across->setValue(across->value() - across->singleStep());
        return current;
    }
    case MoveRight: {
        if (!isExpanded(current) && model()->hasChildren(firstColumn(current))) {
            expand(current);
            return current;
        }
        if (style()->styleHint(QStyle::SH_ItemView_ArrowKeysNavigateIntoChildren, nullptr, this)) {
            const QModelIndex next = indexOfShownRow(row + 1);
            if (next.isValid() && next.parent() == firstColumn(current))
                return next;
        }
        across->setValue(across->value() + across->singleStep());
        return current;
    }
    case MovePageUp: row = std::max<qint64>(row - pageStepRows(row, -1), 0); break;
    case MovePageDown: row = std::min(row + pageStepRows(row, 1), total - 1); break;
    case MoveHome: row = 0; break;
    case MoveEnd: row = total - 1; break;
    }
    const QModelIndex target = indexOfShownRow(row);
    return target.isValid() ? target.sibling(target.row(), current.column()) : current;
}

void RowTreeView::keyPressEvent(QKeyEvent* event)
{
    const QModelIndex current = currentIndex();
    if (current.isValid() && model()) {
        switch (event->key()) {
        case Qt::Key_Asterisk: {
            // The current row and every row below it.
            std::vector<QModelIndex> stack{firstColumn(current)};
            while (!stack.empty()) {
                const QModelIndex at = stack.back();
                stack.pop_back();
                if (!model()->hasChildren(at))
                    continue;
                expand(at);
                const int rows = model()->rowCount(at);
                for (int r = 0; r < rows; ++r)
                    stack.push_back(model()->index(r, 0, at));
            }
            break;
        }
        case Qt::Key_Plus: expand(current); break;
        case Qt::Key_Minus: collapse(current); break;
        default: break;
        }
    }
    QAbstractItemView::keyPressEvent(event);
}

void RowTreeView::keyboardSearch(const QString& search)
{
    // The item texts are mostly empty (delegates paint the cells); a search looks a bounded way
    // ahead rather than through every row.
    if (!model() || search.isEmpty())
        return;
    const qint64 total = shownRowCount();
    const qint64 from = std::max<qint64>(shownRowOf(currentIndex()), 0);
    for (qint64 step = 1; step <= std::min<qint64>(kSearchRows, total); ++step) {
        const QModelIndex at = indexOfShownRow((from + step) % total);
        if (at.data(Qt::DisplayRole).toString().startsWith(search, Qt::CaseInsensitive)) {
            setCurrentIndex(at);
            return;
        }
    }
}

QRect RowTreeView::decorationRect(const QModelIndex& index, int level, qint64 shownRow) const
{
    if (!rootDecoration && level == 0)
        return QRect();
    if (!model()->hasChildren(index))
        return QRect();
    const int i = indentationOf(level);
    const int position = headerView->sectionViewportPosition(0);
    const int size = headerView->sectionSize(0);
    const int y = int(std::clamp<qint64>(yOfShownRow(shownRow), INT_MIN / 2, INT_MAX / 2));
    QRect rect = isRightToLeft() ? QRect(position + size - i, y, indent, rowHeight(index))
                                 : QRect(position + i - indent, y, indent, rowHeight(index));
    QStyleOption opt;
    opt.initFrom(this);
    opt.rect = rect;
    return style()->subElementRect(QStyle::SE_TreeViewDisclosureItem, &opt, this);
}

QModelIndex RowTreeView::decorationAt(const QPoint& pos) const
{
    if (!model() || headerView->logicalIndexAt(pos.x()) != 0)
        return QModelIndex();
    const qint64 row = shownRowAtY(pos.y());
    if (row < 0)
        return QModelIndex();
    const Place place = placeOfShownRow(row);
    return decorationRect(place.index, place.level, row).contains(pos) ? place.index : QModelIndex();
}

void RowTreeView::mousePressEvent(QMouseEvent* event)
{
    bool handled = false;
    if (style()->styleHint(QStyle::SH_ListViewExpand_SelectMouseType, nullptr, this) == QEvent::MouseButtonPress) {
        if ((state() != NoState && state() != EditingState) || !viewport()->rect().contains(event->pos())) {
            handled = true;
        } else {
            const QModelIndex at = decorationAt(event->pos());
            if (at.isValid()) {
                setOpen(at, !isExpanded(at), true);
                handled = true;
            }
        }
    }
    if (!handled && !decorationAt(event->pos()).isValid()) {
        pressed = indexAt(event->pos());
        QAbstractItemView::mousePressEvent(event);
    } else {
        pressed = QModelIndex();
    }
}

void RowTreeView::mouseReleaseEvent(QMouseEvent* event)
{
    const QModelIndex at = decorationAt(event->pos());
    if (!at.isValid()) {
        QAbstractItemView::mouseReleaseEvent(event);
        return;
    }
    if (state() == DragSelectingState || state() == DraggingState)
        setState(NoState);
    if (style()->styleHint(QStyle::SH_ListViewExpand_SelectMouseType, nullptr, this) == QEvent::MouseButtonRelease)
        setOpen(at, !isExpanded(at), true);
}

void RowTreeView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (state() != NoState || !viewport()->rect().contains(event->pos()))
        return;
    // On the branch indicator the press before it did the toggling.
    if (decorationAt(event->pos()).isValid())
        return;
    const QPersistentModelIndex index = indexAt(event->pos());
    if (!index.isValid())
        return;
    if (pressed != index) {
        mousePressEvent(event);
        return;
    }
    emit doubleClicked(index);
    if (!index.isValid())
        return;
    if (edit(index, DoubleClicked, event) || state() != NoState)
        return;
    if (!style()->styleHint(QStyle::SH_ItemView_ActivateItemOnSingleClick, nullptr, this))
        emit activated(index);
    pressed = QModelIndex();
    if (expandOnDoubleClick && index.isValid() && model()->hasChildren(firstColumn(index)))
        setOpen(index, !isExpanded(index), true);
}

void RowTreeView::mouseMoveEvent(QMouseEvent* event)
{
    if (!decorationAt(event->pos()).isValid())
        QAbstractItemView::mouseMoveEvent(event);
}

void RowTreeView::appendRanges(QItemSelection& selection, const QModelIndex& parent, const Node* node, qint64 from,
                               qint64 to) const
{
    const int lastColumn = std::max(model()->columnCount(parent) - 1, 0);
    qint64 cur = from;
    while (cur <= to) {
        ++visited;
        size_t lo = 0, hi = node->kids.size();
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (node->kids[mid]->row + node->prefix[mid] <= cur)
                lo = mid + 1;
            else
                hi = mid;
        }
        qint64 row = cur - node->prefix[lo];
        size_t next = lo;
        if (lo > 0) {
            const Node* k = node->kids[lo - 1].get();
            const qint64 at = k->row + node->prefix[lo - 1];
            if (cur == at) {
                row = k->row;
                next = lo - 1;
            } else if (cur - at - 1 < k->extra) {
                const qint64 subFrom = cur - at - 1;
                const qint64 subTo = std::min(to - at - 1, k->extra - 1);
                appendRanges(selection, model()->index(k->row, 0, parent), k, subFrom, subTo);
                cur = at + 1 + subTo + 1;
                continue;
            }
        }
        // A run of siblings up to the next row whose children are shown (that row included).
        while (next < node->kids.size() && (node->kids[next]->row < row || node->kids[next]->extra == 0))
            ++next;
        qint64 end = row + (to - cur);
        if (next < node->kids.size())
            end = std::min<qint64>(end, node->kids[next]->row);
        selection.append(
            QItemSelectionRange(model()->index(int(row), 0, parent), model()->index(int(end), lastColumn, parent)));
        cur += end - row + 1;
    }
}

void RowTreeView::selectShownRows(qint64 from, qint64 to, QItemSelectionModel::SelectionFlags command)
{
    if (!selectionModel() || !model())
        return;
    QItemSelection selection;
    if (from > to)
        std::swap(from, to);
    appendRanges(selection, rootIndex(), &root, from, to);
    selectionModel()->select(selection, command);
}

void RowTreeView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command)
{
    if (!selectionModel() || rect.isNull())
        return;
    executeDelayedItemsLayout();
    const int top = std::min(rect.top(), rect.bottom());
    const int bottom = std::max(rect.top(), rect.bottom());
    qint64 first = shownRowAtY(top);
    qint64 last = shownRowAtY(bottom);
    const qint64 total = shownRowCount();
    if (first < 0 && last < 0) {
        // Both corners outside the rows: a rectangle above or below every row, or around them.
        const qint64 y = yOfShownRow(0);
        if (total > 0 && top < y && bottom >= yOfShownRow(total - 1)) {
            first = 0;
            last = total - 1;
        } else {
            if (command & QItemSelectionModel::Clear)
                selectionModel()->clear();
            return;
        }
    }
    if (first < 0)
        first = 0;
    if (last < 0)
        last = total - 1;
    selectShownRows(first, last, command);
}

QRegion RowTreeView::visualRegionForSelection(const QItemSelection& selection) const
{
    // Any change repaints the rows in sight: cheaper than placing every range.
    return selection.isEmpty() ? QRegion() : QRegion(viewport()->rect());
}

void RowTreeView::selectAll()
{
    if (!selectionModel() || selectionMode() == SingleSelection || selectionMode() == NoSelection)
        return;
    const qint64 total = shownRowCount();
    if (total > 0)
        selectShownRows(0, total - 1, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}
