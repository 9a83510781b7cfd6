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
// Rows of their own height walked to place a row outside the viewport; further rows are placed
// by the last height seen.
constexpr int kWalkRows = 256;

QModelIndex firstColumn(const QModelIndex &index)
{
    return index.column() == 0 ? index : index.sibling(index.row(), 0);
}

} // namespace

RowTreeView::RowTreeView(QWidget *parent) : QAbstractItemView(parent)
{
    setSelectionBehavior(SelectRows);
    setSelectionMode(SingleSelection);
    setHorizontalScrollMode(ScrollPerPixel);
    setAttribute(Qt::WA_MacShowFocusRect);
    indent = style()->pixelMetric(QStyle::PM_TreeViewIndentation, nullptr, this);
    headerView = new QHeaderView(Qt::Horizontal, this);
    headerView->setFirstSectionMovable(false);
    headerView->setSectionsMovable(true);
    headerView->setStretchLastSection(true);
    headerView->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    connect(headerView, &QHeaderView::sectionResized, this, &RowTreeView::headerSectionResized);
    connect(headerView, &QHeaderView::sectionMoved, this, &RowTreeView::headerSectionResized);
    connect(headerView, &QHeaderView::sectionCountChanged, this, &RowTreeView::headerSectionResized);
    connect(headerView, &QHeaderView::geometriesChanged, this, &RowTreeView::updateGeometries);
    root.open = true;
}

RowTreeView::~RowTreeView()
{
    // The header tells of its hiding while the widget base closes; nothing here hears it then.
    disconnect(headerView, nullptr, this, nullptr);
    delete headerView;
    headerView = nullptr;
}

void RowTreeView::setModel(QAbstractItemModel *newModel)
{
    if (newModel == model())
        return;
    if (QAbstractItemModel *old = model()) {
        disconnect(old, &QAbstractItemModel::rowsRemoved, this, &RowTreeView::rowsRemovedDone);
        disconnect(old, &QAbstractItemModel::rowsMoved, this, &RowTreeView::doItemsLayout);
        disconnect(old, &QAbstractItemModel::layoutChanged, this, &RowTreeView::layoutDone);
        disconnect(old, &QAbstractItemModel::columnsInserted, this, &RowTreeView::columnsChanged);
        disconnect(old, &QAbstractItemModel::columnsRemoved, this, &RowTreeView::columnsChanged);
    }
    // The header first: the view's new selection model is handed to it too.
    headerView->setModel(newModel);
    QAbstractItemView::setModel(newModel);
    if (newModel) {
        connect(newModel, &QAbstractItemModel::rowsRemoved, this, &RowTreeView::rowsRemovedDone);
        connect(newModel, &QAbstractItemModel::rowsMoved, this, &RowTreeView::doItemsLayout);
        // At once, not at the next layout: the rows are asked for before it.
        connect(newModel, &QAbstractItemModel::layoutChanged, this, &RowTreeView::layoutDone);
        connect(newModel, &QAbstractItemModel::columnsInserted, this, &RowTreeView::columnsChanged);
        connect(newModel, &QAbstractItemModel::columnsRemoved, this, &RowTreeView::columnsChanged);
    }
    reset();
}

void RowTreeView::setSelectionModel(QItemSelectionModel *selectionModel)
{
    QAbstractItemView::setSelectionModel(selectionModel);
    headerView->setSelectionModel(selectionModel);
}

void RowTreeView::setHeaderHidden(bool hide)
{
    headerView->setHidden(hide);
    updateGeometries();
}

bool RowTreeView::isHeaderHidden() const { return headerView->isHidden(); }

void RowTreeView::setRootIsDecorated(bool show)
{
    rootDecoration = show;
    viewport()->update();
}

void RowTreeView::setUniformRowHeights(bool uniform)
{
    uniformHeights = uniform;
    defaultHeight = 0;
    updateScrollBars();
    viewport()->update();
}

void RowTreeView::setIndentation(int pixels)
{
    indent = pixels;
    viewport()->update();
}

// --- The expanded rows -------------------------------------------------------------------------

size_t RowTreeView::kidAtOrAfter(const Node &node, int row)
{
    return size_t(std::lower_bound(node.kids.begin(), node.kids.end(), row,
                                   [](const std::unique_ptr<Node> &k, int r) { return k->row < r; })
                  - node.kids.begin());
}

void RowTreeView::refreshPrefix(Node &node, size_t from)
{
    node.prefix.resize(node.kids.size() + 1);
    for (size_t i = from; i < node.kids.size(); ++i)
        node.prefix[i + 1] = node.prefix[i] + node.kids[i]->extra;
    visited += node.kids.size() - std::min(from, node.kids.size());
}

void RowTreeView::recount(Node *node)
{
    for (Node *n = node; n; n = n->up) {
        const qint64 extra = n->open ? n->childRows + n->prefix.back() : 0;
        if (n != node && extra == n->extra)
            break;
        n->extra = extra;
        if (!n->up)
            break;
        refreshPrefix(*n->up, kidAtOrAfter(*n->up, n->row));
    }
}

void RowTreeView::dropIfEmpty(Node *node)
{
    while (node && node->up && !node->open && node->kids.empty()) {
        Node *up = node->up;
        const size_t at = kidAtOrAfter(*up, node->row);
        up->kids.erase(up->kids.begin() + std::ptrdiff_t(at));
        refreshPrefix(*up, at);
        recount(up);
        node = up;
    }
}

RowTreeView::Node *RowTreeView::nodeOf(const QModelIndex &index, bool create)
{
    std::vector<QModelIndex> path;
    const QModelIndex top = rootIndex();
    for (QModelIndex i = firstColumn(index); i.isValid() && i != top; i = i.parent())
        path.push_back(i);
    Node *n = &root;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        ++visited;
        const size_t at = kidAtOrAfter(*n, it->row());
        if (at < n->kids.size() && n->kids[at]->row == it->row()) {
            n = n->kids[at].get();
            continue;
        }
        if (!create)
            return nullptr;
        auto kid = std::make_unique<Node>();
        kid->index = *it;
        kid->row = it->row();
        kid->up = n;
        n->kids.insert(n->kids.begin() + std::ptrdiff_t(at), std::move(kid));
        refreshPrefix(*n, at);
        n = n->kids[at].get();
    }
    return n;
}

const RowTreeView::Node *RowTreeView::nodeOf(const QModelIndex &index) const
{
    return const_cast<RowTreeView *>(this)->nodeOf(index, false);
}

bool RowTreeView::isExpanded(const QModelIndex &index) const
{
    if (!index.isValid())
        return false;
    const Node *n = nodeOf(index);
    return n && n != &root && n->open;
}

bool RowTreeView::shown(const QModelIndex &index) const
{
    const QModelIndex top = rootIndex();
    for (QModelIndex up = index.parent(); up.isValid() && up != top; up = up.parent())
        if (!isExpanded(up))
            return false;
    return true;
}

void RowTreeView::setOpen(const QModelIndex &index, bool open, bool emitSignal)
{
    if (!index.isValid() || !model() || index.model() != model())
        return;
    const QModelIndex item = firstColumn(index);
    if (open) {
        if (item.flags() & Qt::ItemNeverHasChildren)
            return;
        Node *n = nodeOf(item, true);
        if (n->open)
            return;
        n->open = true;
        n->childRows = model()->rowCount(item);
        recount(n);
    } else {
        Node *n = nodeOf(item, false);
        if (!n || n == &root || !n->open)
            return;
        n->open = false;
        recount(n);
        dropIfEmpty(n);
        // The current row goes to the collapsed row when it was below it.
        const QModelIndex current = currentIndex();
        for (QModelIndex up = current.parent(); up.isValid(); up = up.parent())
            if (up == item && selectionModel()) {
                selectionModel()->setCurrentIndex(item, QItemSelectionModel::NoUpdate);
                break;
            }
    }
    updateScrollBars();
    viewport()->update();
    if (emitSignal) {
        if (open)
            emit expanded(item);
        else
            emit collapsed(item);
    }
}

void RowTreeView::expand(const QModelIndex &index) { setOpen(index, true, true); }
void RowTreeView::collapse(const QModelIndex &index) { setOpen(index, false, true); }

void RowTreeView::setExpanded(const QModelIndex &index, bool expand) { setOpen(index, expand, true); }

void RowTreeView::expandToDepth(int depth)
{
    if (!model())
        return;
    // Every row with children down to depth; meant for small models (tests, the parse view).
    std::vector<std::pair<QModelIndex, int>> stack{{rootIndex(), -1}};
    while (!stack.empty()) {
        const auto [parent, level] = stack.back();
        stack.pop_back();
        const int rows = model()->rowCount(parent);
        for (int r = 0; r < rows; ++r) {
            const QModelIndex child = model()->index(r, 0, parent);
            ++visited;
            if (!model()->hasChildren(child))
                continue;
            if (depth >= 0 && level + 1 > depth)
                continue;
            setOpen(child, true, true);
            stack.push_back({child, level + 1});
        }
    }
}

void RowTreeView::expandAll() { expandToDepth(-1); }

void RowTreeView::collapseAll()
{
    root.kids.clear();
    root.prefix.assign(1, 0);
    recount(&root);
    updateScrollBars();
    viewport()->update();
}

void RowTreeView::rebuildNodes()
{
    std::vector<QPersistentModelIndex> open;
    std::vector<const Node *> stack{&root};
    while (!stack.empty()) {
        const Node *n = stack.back();
        stack.pop_back();
        if (n != &root && n->open && n->index.isValid())
            open.push_back(n->index);
        for (const auto &k : n->kids)
            stack.push_back(k.get());
    }
    root.kids.clear();
    root.prefix.assign(1, 0);
    root.index = rootIndex();
    root.childRows = model() ? model()->rowCount(rootIndex()) : 0;
    recount(&root);
    for (const QPersistentModelIndex &i : open)
        setOpen(i, true, false);
}

qint64 RowTreeView::shownRowCount() const { return root.extra; }

RowTreeView::Place RowTreeView::placeOfShownRow(qint64 row) const
{
    Place place;
    if (!model() || row < 0 || row >= root.extra)
        return place;
    const Node *n = &root;
    QModelIndex parent = rootIndex();
    qint64 v = row;
    for (int level = 0;; ++level) {
        ++visited;
        // The last kid that starts at or before v.
        size_t lo = 0, hi = n->kids.size();
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (n->kids[mid]->row + n->prefix[mid] <= v)
                lo = mid + 1;
            else
                hi = mid;
        }
        qint64 r = v - n->prefix[lo];
        if (lo > 0) {
            const Node *k = n->kids[lo - 1].get();
            const qint64 at = k->row + n->prefix[lo - 1];
            if (v == at) {
                r = k->row;
            } else if (v - at - 1 < k->extra) {
                v -= at + 1;
                parent = model()->index(k->row, 0, parent);
                n = k;
                continue;
            }
        }
        place.index = model()->index(int(r), 0, parent);
        place.level = level;
        const size_t at = kidAtOrAfter(*n, int(r));
        place.open = at < n->kids.size() && n->kids[at]->row == r && n->kids[at]->open;
        return place;
    }
}

QModelIndex RowTreeView::indexOfShownRow(qint64 row) const { return placeOfShownRow(row).index; }

qint64 RowTreeView::shownRowOf(const QModelIndex &index) const
{
    if (!index.isValid() || !model() || index.model() != model())
        return -1;
    std::vector<int> path;
    const QModelIndex top = rootIndex();
    QModelIndex i = firstColumn(index);
    for (; i.isValid() && i != top; i = i.parent())
        path.push_back(i.row());
    if (i != top)
        return -1;
    const Node *n = &root;
    qint64 v = 0;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        ++visited;
        if (!n || !n->open)
            return -1;
        const size_t at = kidAtOrAfter(*n, *it);
        v += *it + n->prefix[at];
        if (it + 1 == path.rend())
            break;
        v += 1;
        n = at < n->kids.size() && n->kids[at]->row == *it ? n->kids[at].get() : nullptr;
    }
    return v;
}

// --- Model changes -----------------------------------------------------------------------------

void RowTreeView::reset()
{
    root.kids.clear();
    root.prefix.assign(1, 0);
    root.extra = 0;
    root.childRows = 0;
    defaultHeight = 0;
    pressed = QModelIndex();
    QAbstractItemView::reset();
    root.index = rootIndex();
    root.childRows = model() ? model()->rowCount(rootIndex()) : 0;
    recount(&root);
    updateScrollBars();
    viewport()->update();
}

void RowTreeView::doItemsLayout()
{
    rebuildNodes();
    defaultHeight = 0;
    QAbstractItemView::doItemsLayout();
    updateScrollBars();
    viewport()->update();
}

void RowTreeView::layoutDone()
{
    rebuildNodes();
    updateScrollBars();
    viewport()->update();
}

void RowTreeView::rowsInserted(const QModelIndex &parent, int start, int end)
{
    const int count = end - start + 1;
    Node *n = parent == rootIndex() ? &root : nodeOf(parent, false);
    if (n) {
        // Expanded rows after the new ones move down (none when rows are appended).
        const size_t at = kidAtOrAfter(*n, start);
        for (size_t i = at; i < n->kids.size(); ++i) {
            n->kids[i]->row += count;
            ++visited;
        }
        if (n->open) {
            n->childRows += count;
            recount(n);
        }
    }
    if (n == &root && root.childRows == count)
        defaultHeight = 0;
    updateScrollBars();
    if (parent == rootIndex() || shown(parent))
        viewport()->update();
    QAbstractItemView::rowsInserted(parent, start, end);
}

void RowTreeView::rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end)
{
    QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
    const int count = end - start + 1;
    Node *n = parent == rootIndex() ? &root : nodeOf(parent, false);
    if (!n)
        return;
    const size_t from = kidAtOrAfter(*n, start);
    const size_t to = kidAtOrAfter(*n, end + 1);
    n->kids.erase(n->kids.begin() + std::ptrdiff_t(from), n->kids.begin() + std::ptrdiff_t(to));
    for (size_t i = from; i < n->kids.size(); ++i)
        n->kids[i]->row -= count;
    refreshPrefix(*n, from);
    if (n->open)
        n->childRows -= count;
    recount(n);
    dropIfEmpty(n);
}

void RowTreeView::rowsRemovedDone(const QModelIndex &, int, int)
{
    if (root.childRows == 0)
        defaultHeight = 0;
    updateScrollBars();
    viewport()->update();
}

void RowTreeView::columnsChanged()
{
    updateGeometries();
    viewport()->update();
}

void RowTreeView::headerSectionResized()
{
    updateScrollBars();
    viewport()->update();
}

void RowTreeView::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QVector<int> &roles)
{
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
    if (!uniformHeights || (topLeft.row() == 0 && !topLeft.parent().isValid()))
        defaultHeight = 0;
    if (!uniformHeights)
        updateScrollBars();
}

// --- Geometry ----------------------------------------------------------------------------------

int RowTreeView::rowHeight(const QModelIndex &index) const
{
    if (uniformHeights)
        return uniformHeight();
    QAbstractItemDelegate *delegate = itemDelegate(index);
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
        if (QAbstractItemDelegate *delegate = itemDelegate(first))
            height = delegate->sizeHint(viewOptions(), first).height();
    }
    if (height <= 0)
        return std::max(fontMetrics().height(), 1);
    defaultHeight = height;
    return height;
}

bool RowTreeView::perPixel() const { return !rowScroll; }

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
    QScrollBar *bar = verticalScrollBar();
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

    QScrollBar *across = horizontalScrollBar();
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

int RowTreeView::horizontalOffset() const { return headerView->offset(); }

int RowTreeView::verticalOffset() const
{
    if (!rowScroll)
        return verticalScrollBar()->value();
    return int(std::clamp<qint64>(topRow() * uniformHeight(), 0, INT_MAX));
}

bool RowTreeView::isIndexHidden(const QModelIndex &) const { return false; }

int RowTreeView::indentationOf(int level) const { return (level + (rootDecoration ? 1 : 0)) * indent; }

QRect RowTreeView::visualRect(const QModelIndex &index) const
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

QModelIndex RowTreeView::indexAt(const QPoint &point) const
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
    QScrollBar *bar = verticalScrollBar();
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

void RowTreeView::scrollTo(const QModelIndex &index, ScrollHint hint)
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

// --- Painting ----------------------------------------------------------------------------------

void RowTreeView::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event)
    executeDelayedItemsLayout();
    if (!model() || headerView->count() == 0 || !itemDelegate())
        return;
    QPainter painter(viewport());
    QStyleOptionViewItem option = viewOptions();
    const QStyle::State state = option.state;
    const int height = viewport()->height();
    const int width = viewport()->width();
    const qint64 total = shownRowCount();
    int y = -topOffset();
    for (qint64 row = topRow(); row < total && y < height; ++row) {
        const Place place = placeOfShownRow(row);
        if (!place.index.isValid())
            break;
        const int h = rowHeight(place.index);
        option.rect = QRect(0, y, width, h);
        const int rows = model()->rowCount(place.index.parent());
        option.state = state | (place.open ? QStyle::State_Open : QStyle::State_None)
                       | (model()->hasChildren(place.index) ? QStyle::State_Children : QStyle::State_None)
                       | (place.index.row() < rows - 1 ? QStyle::State_Sibling : QStyle::State_None);
        drawRow(&painter, option, place.index, place.level);
        y += h;
    }
}

void RowTreeView::drawRow(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index,
                          int level) const
{
    QStyleOptionViewItem opt = option;
    const int y = option.rect.y();
    const int height = option.rect.height();
    const QModelIndex parent = index.parent();
    const QModelIndex current = currentIndex();
    const bool reverse = isRightToLeft();
    const QStyle::State state = opt.state;
    const bool enabled = (state & QStyle::State_Enabled) != 0;
    const bool focused = hasFocus();
    const int sections = headerView->count();
    const bool open = (state & QStyle::State_Open) != 0;
    for (int visual = 0; visual < sections; ++visual) {
        const int column = headerView->logicalIndex(visual);
        if (headerView->isSectionHidden(column))
            continue;
        int position = headerView->sectionViewportPosition(column);
        int width = headerView->sectionSize(column);
        const QModelIndex cell = model()->index(index.row(), column, parent);
        if (!cell.isValid())
            continue;
        opt.state = state;
        if (sections == 1)
            opt.viewItemPosition = QStyleOptionViewItem::OnlyOne;
        else if (visual == 0)
            opt.viewItemPosition = QStyleOptionViewItem::Beginning;
        else if (visual == sections - 1)
            opt.viewItemPosition = QStyleOptionViewItem::End;
        else
            opt.viewItemPosition = QStyleOptionViewItem::Middle;
        if (selectionModel() && selectionModel()->isSelected(cell))
            opt.state |= QStyle::State_Selected;
        if (focused && current == cell)
            opt.state |= QStyle::State_HasFocus;
        if (enabled) {
            QPalette::ColorGroup group;
            if (!(model()->flags(cell) & Qt::ItemIsEnabled)) {
                opt.state &= ~QStyle::State_Enabled;
                group = QPalette::Disabled;
            } else if (opt.state & QStyle::State_Active) {
                group = QPalette::Active;
            } else {
                group = QPalette::Inactive;
            }
            opt.palette.setCurrentColorGroup(group);
        }
        if (column == 0) {
            const int i = indentationOf(level);
            const QRect branches(reverse ? position + width - i : position, y, i, height);
            const bool clip = branches.width() > width;
            if (clip) {
                painter->save();
                painter->setClipRect(QRect(position, y, width, height));
            }
            // The branch area's background (the selection, where the style shows it there), then
            // the item's own (the delegate paints the rest).
            opt.rect = branches;
            if (style()->styleHint(QStyle::SH_ItemView_ShowDecorationSelected, &opt, this))
                style()->drawPrimitive(QStyle::PE_PanelItemViewRow, &opt, painter, this);
            const QStyle::State kept = opt.state;
            opt.state &= ~QStyle::State_Selected;
            opt.rect.setRect(reverse ? position : i + position, y, width - i, height);
            style()->drawPrimitive(QStyle::PE_PanelItemViewRow, &opt, painter, this);
            opt.state = kept;
            if (indent != 0)
                drawBranches(painter, branches, index, level, open);
            if (clip)
                painter->restore();
            position += reverse ? 0 : i;
            width -= i;
        } else {
            const QStyle::State kept = opt.state;
            opt.state &= ~QStyle::State_Selected;
            opt.rect.setRect(position, y, width, height);
            style()->drawPrimitive(QStyle::PE_PanelItemViewRow, &opt, painter, this);
            opt.state = kept;
        }
        opt.rect.setRect(position, y, width, height);
        itemDelegate(cell)->paint(painter, opt, cell);
    }
}

void RowTreeView::drawBranches(QPainter *painter, const QRect &rect, const QModelIndex &index, int level,
                               bool open) const
{
    const bool reverse = isRightToLeft();
    const int outer = rootDecoration ? 0 : 1;
    QRect primitive(reverse ? rect.left() : rect.right() + 1, rect.top(), indent, rect.height());
    QModelIndex current = index.parent();
    QModelIndex ancestor = current.parent();

    QStyleOptionViewItem opt = viewOptions();
    QStyle::State extra = QStyle::State_None;
    if (isEnabled())
        extra |= QStyle::State_Enabled;
    if (hasFocus())
        extra |= QStyle::State_Active;
    const QPoint origin = painter->brushOrigin();
    if (!rowScroll)
        painter->setBrushOrigin(QPoint(0, verticalOffset()));
    if (selectionModel() && selectionModel()->isSelected(index))
        extra |= QStyle::State_Selected;

    if (level >= outer) {
        primitive.moveLeft(reverse ? primitive.left() : primitive.left() - indent);
        opt.rect = primitive;
        const bool children = model()->hasChildren(index);
        const bool siblings = index.row() < model()->rowCount(index.parent()) - 1;
        opt.state = QStyle::State_Item | extra | (siblings ? QStyle::State_Sibling : QStyle::State_None)
                    | (children ? QStyle::State_Children : QStyle::State_None)
                    | (open ? QStyle::State_Open : QStyle::State_None);
        style()->drawPrimitive(QStyle::PE_IndicatorBranch, &opt, painter, this);
    }
    for (--level; level >= outer; --level) {
        primitive.moveLeft(reverse ? primitive.left() + indent : primitive.left() - indent);
        opt.rect = primitive;
        opt.state = extra;
        if (model()->rowCount(ancestor) - 1 > current.row())
            opt.state |= QStyle::State_Sibling;
        style()->drawPrimitive(QStyle::PE_IndicatorBranch, &opt, painter, this);
        current = ancestor;
        ancestor = current.parent();
    }
    painter->setBrushOrigin(origin);
}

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
    QScrollBar *across = horizontalScrollBar();
    switch (cursorAction) {
    case MoveNext:
    case MoveDown:
        row = std::min(row + 1, total - 1);
        break;
    case MovePrevious:
    case MoveUp:
        row = std::max<qint64>(row - 1, 0);
        break;
    case MoveLeft: {
        if (isExpanded(current) && across->value() == across->minimum()) {
            collapse(current);
            return current;
        }
        const QModelIndex up = current.parent();
        if (style()->styleHint(QStyle::SH_ItemView_ArrowKeysNavigateIntoChildren, nullptr, this) && up.isValid()
            && up != rootIndex())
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
    case MovePageUp:
        row = std::max<qint64>(row - pageStepRows(row, -1), 0);
        break;
    case MovePageDown:
        row = std::min(row + pageStepRows(row, 1), total - 1);
        break;
    case MoveHome:
        row = 0;
        break;
    case MoveEnd:
        row = total - 1;
        break;
    }
    const QModelIndex target = indexOfShownRow(row);
    return target.isValid() ? target.sibling(target.row(), current.column()) : current;
}

void RowTreeView::keyPressEvent(QKeyEvent *event)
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
        case Qt::Key_Plus:
            expand(current);
            break;
        case Qt::Key_Minus:
            collapse(current);
            break;
        default:
            break;
        }
    }
    QAbstractItemView::keyPressEvent(event);
}

void RowTreeView::keyboardSearch(const QString &search)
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

QRect RowTreeView::decorationRect(const QModelIndex &index, int level, qint64 shownRow) const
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

QModelIndex RowTreeView::decorationAt(const QPoint &pos) const
{
    if (!model() || headerView->logicalIndexAt(pos.x()) != 0)
        return QModelIndex();
    const qint64 row = shownRowAtY(pos.y());
    if (row < 0)
        return QModelIndex();
    const Place place = placeOfShownRow(row);
    return decorationRect(place.index, place.level, row).contains(pos) ? place.index : QModelIndex();
}

void RowTreeView::mousePressEvent(QMouseEvent *event)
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

void RowTreeView::mouseReleaseEvent(QMouseEvent *event)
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

void RowTreeView::mouseDoubleClickEvent(QMouseEvent *event)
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

void RowTreeView::mouseMoveEvent(QMouseEvent *event)
{
    if (!decorationAt(event->pos()).isValid())
        QAbstractItemView::mouseMoveEvent(event);
}

void RowTreeView::appendRanges(QItemSelection &selection, const QModelIndex &parent, const Node *node, qint64 from,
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
            const Node *k = node->kids[lo - 1].get();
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
        selection.append(QItemSelectionRange(model()->index(int(row), 0, parent),
                                             model()->index(int(end), lastColumn, parent)));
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

void RowTreeView::setSelection(const QRect &rect, QItemSelectionModel::SelectionFlags command)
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

QRegion RowTreeView::visualRegionForSelection(const QItemSelection &selection) const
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
