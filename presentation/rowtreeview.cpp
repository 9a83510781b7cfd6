// The tree view: its setup, the expanded rows and the model's changes.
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

// Keeps which rows of a tree model are expanded as a sparse tree of nodes, and converts between a
// model index and its position among the shown rows. A node's kids are sorted by model row, and
// prefix[i] adds up the extra (shown rows beneath) of the kids before i, so both conversions work
// by binary search, one level at a time. Opening, closing, inserting and removing edit a node and
// then call recount, which carries the new total towards the root. A layout change rebuilds the
// nodes from their indexes, and a reset drops them. Nodes are keyed by column 0, whichever column
// was asked for.
QModelIndex RowTreeView::firstColumn(const QModelIndex& index)
{
    return index.column() == 0 ? index : index.sibling(index.row(), 0);
}

RowTreeView::RowTreeView(QWidget* parent) : QAbstractItemView(parent)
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
    // The root is open for good: recount gives a closed node no rows, so the view would otherwise
    // show nothing.
    root.open = true;
    updateViewportOpacity();
}

RowTreeView::~RowTreeView()
{
    // The header tells of its hiding while the widget base closes; nothing here hears it then.
    disconnect(headerView, nullptr, this, nullptr);
    // Deleted here, before the base's destructor would delete it as a child widget.
    delete headerView;
    headerView = nullptr;
}

void RowTreeView::setModel(QAbstractItemModel* newModel)
{
    // Setting the same model again keeps the expanded rows, since reset is not reached.
    if (newModel == model())
        return;
    // Without this the old model's changes would still edit the nodes, which by then describe the
    // new model.
    if (QAbstractItemModel* old = model()) {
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
        // QAbstractItemView itself connects rowsInserted, rowsAboutToBeRemoved and dataChanged to
        // the virtual slots overridden below; only the other signals are connected here.
        connect(newModel, &QAbstractItemModel::rowsRemoved, this, &RowTreeView::rowsRemovedDone);
        connect(newModel, &QAbstractItemModel::rowsMoved, this, &RowTreeView::doItemsLayout);
        // At once, not at the next layout: the rows are asked for before it.
        connect(newModel, &QAbstractItemModel::layoutChanged, this, &RowTreeView::layoutDone);
        connect(newModel, &QAbstractItemModel::columnsInserted, this, &RowTreeView::columnsChanged);
        connect(newModel, &QAbstractItemModel::columnsRemoved, this, &RowTreeView::columnsChanged);
    }
    reset();
}

void RowTreeView::setSelectionModel(QItemSelectionModel* selectionModel)
{
    QAbstractItemView::setSelectionModel(selectionModel);
    headerView->setSelectionModel(selectionModel);
}

void RowTreeView::setHeaderHidden(bool hide)
{
    headerView->setHidden(hide);
    updateGeometries();
}

bool RowTreeView::isHeaderHidden() const
{
    return headerView->isHidden();
}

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

size_t RowTreeView::kidAtOrAfter(const Node& node, int row)
{
    return size_t(std::lower_bound(node.kids.begin(), node.kids.end(), row,
                                   [](const std::unique_ptr<Node>& k, int r) { return k->row < r; }) -
                  node.kids.begin());
}

// Recomputes the running sums from kid number from onwards. prefix[from] must already be right, so
// callers pass the first kid that changed. Kids with extras 3, 0 and 2 give the prefix 0, 3, 3, 5;
// the last entry is the total of them all.
void RowTreeView::refreshPrefix(Node& node, size_t from)
{
    node.prefix.resize(node.kids.size() + 1);
    for (size_t i = from; i < node.kids.size(); ++i)
        node.prefix[i + 1] = node.prefix[i] + node.kids[i]->extra;
    // The min keeps the unsigned subtraction from wrapping when from lies past the last kid.
    visited += node.kids.size() - std::min(from, node.kids.size());
}

// Recomputes extra for a node and then its ancestors. An open node with 4 child rows, one of them
// expanded with an extra of 2, has an extra of 6; a closed one has 0 whatever is open beneath it.
// The node's own prefix must be up to date before the call.
void RowTreeView::recount(Node* node)
{
    for (Node* n = node; n; n = n->up) {
        const qint64 extra = n->open ? n->childRows + n->prefix.back() : 0;
        // An ancestor whose total did not change ends the climb, as nothing above it can change
        // either. That is the case at a closed ancestor, which stays at 0. The starting node is
        // exempt, so its parent's sums are refreshed in any case.
        if (n != node && extra == n->extra)
            break;
        n->extra = extra;
        if (!n->up)
            break;
        refreshPrefix(*n->up, kidAtOrAfter(*n->up, n->row));
    }
}

// Removes a closed node without kids, then its ancestors as long as they are left the same way. A
// closed node with kids stays, because it leads to rows that are still marked open. The erase
// destroys the node, so callers must not use their pointer afterwards.
void RowTreeView::dropIfEmpty(Node* node)
{
    while (node && node->up && !node->open && node->kids.empty()) {
        Node* up = node->up;
        const size_t at = kidAtOrAfter(*up, node->row);
        up->kids.erase(up->kids.begin() + std::ptrdiff_t(at));
        refreshPrefix(*up, at);
        recount(up);
        node = up;
    }
}

// Walks down from the root along the index's rows. With create, missing nodes on the way are added
// closed, with an extra of 0; without it, a gap gives nullptr. An invalid index or the root index
// has an empty path and gives &root, which callers have to tell apart.
RowTreeView::Node* RowTreeView::nodeOf(const QModelIndex& index, bool create)
{
    std::vector<QModelIndex> path;
    const QModelIndex top = rootIndex();
    for (QModelIndex i = firstColumn(index); i.isValid() && i != top; i = i.parent())
        path.push_back(i);
    Node* n = &root;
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

const RowTreeView::Node* RowTreeView::nodeOf(const QModelIndex& index) const
{
    // The cast changes no node, since create is false; only the visited counter moves.
    return const_cast<RowTreeView*>(this)->nodeOf(index, false);
}

bool RowTreeView::isExpanded(const QModelIndex& index) const
{
    if (!index.isValid())
        return false;
    const Node* n = nodeOf(index);
    return n && n != &root && n->open;
}

// Tells whether all ancestors below the root index are expanded; the row itself may be collapsed.
// It does not look at the scroll position.
bool RowTreeView::shown(const QModelIndex& index) const
{
    const QModelIndex top = rootIndex();
    for (QModelIndex up = index.parent(); up.isValid() && up != top; up = up.parent())
        if (!isExpanded(up))
            return false;
    return true;
}

void RowTreeView::setOpen(const QModelIndex& index, bool open, bool emitSignal)
{
    if (!index.isValid() || !model() || index.model() != model())
        return;
    const QModelIndex item = firstColumn(index);
    if (open) {
        if (item.flags() & Qt::ItemNeverHasChildren)
            return;
        // The row may lie under collapsed ancestors. It is then marked open without changing the
        // shown rows, and appears opened once they are expanded.
        Node* n = nodeOf(item, true);
        if (n->open)
            return;
        n->open = true;
        // Read afresh at each opening, because inserts and removals do not keep childRows up to
        // date while a node is closed.
        n->childRows = model()->rowCount(item);
        recount(n);
    } else {
        Node* n = nodeOf(item, false);
        if (!n || n == &root || !n->open)
            return;
        // The kids stay, so rows expanded beneath this one are expanded again when it is reopened.
        n->open = false;
        recount(n);
        // Comes last because it may destroy n; recount still needs it.
        dropIfEmpty(n);
        // The current row goes to the collapsed row when it was below it.
        const QModelIndex current = currentIndex();
        for (QModelIndex up = current.parent(); up.isValid(); up = up.parent())
            if (up == item && selectionModel()) {
                // NoUpdate moves the current row but leaves the selection as it is.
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

void RowTreeView::expand(const QModelIndex& index)
{
    setOpen(index, true, true);
}
void RowTreeView::collapse(const QModelIndex& index)
{
    setOpen(index, false, true);
}

void RowTreeView::setExpanded(const QModelIndex& index, bool expand)
{
    setOpen(index, expand, true);
}

// Top-level rows are level 0, so a depth of 0 expands these alone and 1 their children too; a
// negative depth sets no limit. Emits expanded for each row it newly opens.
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

void RowTreeView::expandAll()
{
    expandToDepth(-1);
}

void RowTreeView::collapseAll()
{
    root.kids.clear();
    // One zero has to remain, since recount reads the last entry of prefix.
    root.prefix.assign(1, 0);
    recount(&root);
    updateScrollBars();
    viewport()->update();
}

// Used when rows may have changed places, which makes the row numbers in the nodes stale. The open
// rows, including those under collapsed ones, are collected as persistent indexes, which the model
// keeps pointing at the same items, and are reopened at their new places without signals.
void RowTreeView::rebuildNodes()
{
    std::vector<QPersistentModelIndex> open;
    std::vector<const Node*> stack{&root};
    while (!stack.empty()) {
        const Node* n = stack.back();
        stack.pop_back();
        // A row that has left the model has an invalid index by now and is dropped.
        if (n != &root && n->open && n->index.isValid())
            open.push_back(n->index);
        for (const auto& k : n->kids)
            stack.push_back(k.get());
    }
    root.kids.clear();
    root.prefix.assign(1, 0);
    root.index = rootIndex();
    root.childRows = model() ? model()->rowCount(rootIndex()) : 0;
    recount(&root);
    for (const QPersistentModelIndex& i : open)
        setOpen(i, true, false);
}

qint64 RowTreeView::shownRowCount() const
{
    return root.extra;
}

// Finds the model index, level and open state of the row-th shown row, or an empty Place when out
// of range. With top-level row 2 expanded to 3 rows, shown row 4 lies beneath it and becomes
// position 1 among its children, while shown row 6 is top-level row 3.
RowTreeView::Place RowTreeView::placeOfShownRow(qint64 row) const
{
    Place place;
    if (!model() || row < 0 || row >= root.extra)
        return place;
    const Node* n = &root;
    QModelIndex parent = rootIndex();
    qint64 v = row;
    for (int level = 0;; ++level) {
        ++visited;
        // The last kid that starts at or before v.
        size_t lo = 0, hi = n->kids.size();
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            // A kid's own shown position is its row plus the extras of the kids before it. It
            // grows from kid to kid, which the search depends on.
            if (n->kids[mid]->row + n->prefix[mid] <= v)
                lo = mid + 1;
            else
                hi = mid;
        }
        // Holds if v lies past the rows beneath the last kid found: taking off the extras of all
        // kids before it leaves the model row. The two cases below cover v on that kid or beneath
        // it.
        qint64 r = v - n->prefix[lo];
        if (lo > 0) {
            const Node* k = n->kids[lo - 1].get();
            const qint64 at = k->row + n->prefix[lo - 1];
            if (v == at) {
                r = k->row;
            } else if (v - at - 1 < k->extra) {
                // Beneath the kid: v now counts from the kid's first child, so the kid's own row
                // is taken off too.
                v -= at + 1;
                parent = model()->index(k->row, 0, parent);
                n = k;
                continue;
            }
        }
        place.index = model()->index(int(r), 0, parent);
        place.level = level;
        const size_t at = kidAtOrAfter(*n, int(r));
        // Having a node is not enough, as closed nodes exist for the sake of open rows beneath
        // them.
        place.open = at < n->kids.size() && n->kids[at]->row == r && n->kids[at]->open;
        return place;
    }
}

QModelIndex RowTreeView::indexOfShownRow(qint64 row) const
{
    return placeOfShownRow(row).index;
}

// The reverse of placeOfShownRow; -1 when the index is of another model, outside the root index or
// under a collapsed row. Child 1 of an expanded top-level row 2, with nothing open before it, is
// at 2 + 1 + 1 = 4.
qint64 RowTreeView::shownRowOf(const QModelIndex& index) const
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
    const Node* n = &root;
    qint64 v = 0;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        ++visited;
        if (!n || !n->open)
            return -1;
        const size_t at = kidAtOrAfter(*n, *it);
        v += *it + n->prefix[at];
        if (it + 1 == path.rend())
            break;
        // Steps over the ancestor's own row to its first child.
        v += 1;
        // Without a node the ancestor is not expanded, and the next turn returns -1.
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
    // Read only after the base's reset, which sets the root index back to the invalid one.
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

// The model already holds the new rows. Inserting 3 rows at 5 moves an expanded row 5 to 8 and
// leaves row 4 alone. The prefix sums stay valid, because neither the order nor the extras of the
// kids change.
void RowTreeView::rowsInserted(const QModelIndex& parent, int start, int end)
{
    const int count = end - start + 1;
    Node* n = parent == rootIndex() ? &root : nodeOf(parent, false);
    if (n) {
        // Expanded rows after the new ones move down (none when rows are appended).
        const size_t at = kidAtOrAfter(*n, start);
        for (size_t i = at; i < n->kids.size(); ++i) {
            n->kids[i]->row += count;
            ++visited;
        }
        // A closed node needs no count; setOpen asks the model when it is opened.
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

// Takes the rows out of the counts while the model still holds them, so the parent can still be
// found by its path. Until the removal is done the counts are ahead of the model, which is why
// scroll bars and repaint wait for rowsRemovedDone.
void RowTreeView::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end)
{
    QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
    const int count = end - start + 1;
    Node* n = parent == rootIndex() ? &root : nodeOf(parent, false);
    if (!n)
        return;
    const size_t from = kidAtOrAfter(*n, start);
    const size_t to = kidAtOrAfter(*n, end + 1);
    // Destroys the removed rows' nodes together with all expanded rows beneath them.
    n->kids.erase(n->kids.begin() + std::ptrdiff_t(from), n->kids.begin() + std::ptrdiff_t(to));
    for (size_t i = from; i < n->kids.size(); ++i)
        n->kids[i]->row -= count;
    // Has to run before recount, which reads the last prefix entry.
    refreshPrefix(*n, from);
    if (n->open)
        n->childRows -= count;
    recount(n);
    // A closed parent kept only for the kids just removed has no more use.
    dropIfEmpty(n);
}

void RowTreeView::rowsRemovedDone(const QModelIndex&, int, int)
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

void RowTreeView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QVector<int>& roles)
{
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
    // With uniform heights, only a change that starts at the first top-level row drops the height
    // held; a change to rows 5 to 9 leaves it alone. Otherwise any change may alter a row's
    // height.
    if (!uniformHeights || (topLeft.row() == 0 && !topLeft.parent().isValid()))
        defaultHeight = 0;
    if (!uniformHeights)
        updateScrollBars();
}
