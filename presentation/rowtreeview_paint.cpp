// The tree view's painting: the rows in the viewport, as the standard tree view paints them.
#include "rowtreeview.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>

#include <algorithm>
#include <climits>

// --- Painting ----------------------------------------------------------------------------------

void RowTreeView::updateViewportOpacity()
{
    // The attribute is a promise to Qt that a paint event covers every pixel, so Qt stops erasing
    // the viewport first. paintEvent reads the same attribute to decide whether it must paint the
    // background itself, so the two stay in step. It is set only when the answer changes.
    QWidget* port = viewport();
    const bool opaque = viewportBackgroundOpaque();
    if (port->testAttribute(Qt::WA_OpaquePaintEvent) != opaque)
        port->setAttribute(Qt::WA_OpaquePaintEvent, opaque);
}

// Answers from the cheapest test to the dearest: attributes and size, then the plain fill, and
// only for style sheet backgrounds a trial painting whose pixels are examined.
bool RowTreeView::viewportBackgroundOpaque() const
{
    const QWidget* port = viewport();
    // An empty size has to leave here: it would give a null image that cannot be painted on, and
    // the pixel loops would find nothing to object to and answer true.
    if (port->testAttribute(Qt::WA_NoSystemBackground) || port->width() <= 0 || port->height() <= 0)
        return false;
    // An opaque fill covers the whole viewport whatever the style draws, so no probe is needed.
    if (port->autoFillBackground() && port->palette().brush(port->backgroundRole()).isOpaque())
        return true;
    if (!port->testAttribute(Qt::WA_StyledBackground) && !testAttribute(Qt::WA_StyledBackground))
        return false;
    // A style sheet's background (the view's, which shows through its viewport, and the
    // viewport's own): painted once onto a transparent image, it must cover it.
    QImage probe(port->size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels. Starting from alpha 0 means that a pixel the
    // background leaves untouched, such as one outside a rounded corner, is seen as uncovered
    // below.
    probe.fill(Qt::transparent);
    {
        QPainter painter(&probe);
        paintViewportBackground(painter, QRegion(port->rect()));
    }
    // One pixel with an alpha below 255 settles the answer as false. The full scan, 480,000 pixels
    // for an 800 by 600 viewport, is needed only when the answer is true.
    for (int y = 0; y < probe.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(probe.constScanLine(y));
        for (int x = 0; x < probe.width(); ++x)
            if (qAlpha(line[x]) != 255)
                return false;
    }
    return true;
}

// Shared by the probe and by paintEvent, so what was judged opaque is also what gets painted. A
// change to one layer here therefore affects both.
void RowTreeView::paintViewportBackground(QPainter& painter, const QRegion& region) const
{
    // What the widget system paints beneath a viewport that is not opaque, from the view down:
    // the view's style background, then the viewport's fill and style background. Whatever
    // lies beneath the view is covered (the viewport is opaque only when this covers it).
    const QWidget* port = viewport();
    const QBrush fill = port->palette().brush(port->backgroundRole());
    // The view's own background is skipped when an opaque viewport fill would hide it anyway.
    if (testAttribute(Qt::WA_StyledBackground) && !(port->autoFillBackground() && fill.isOpaque())) {
        painter.save();
        // The painter's origin is the viewport's corner, while the option holds the view's
        // rectangle. With the viewport at (1, 1) inside a frame, the shift is (-1, -1), which
        // lines the style's drawing up with the rest of the view.
        painter.translate(-port->pos());
        QStyleOption option;
        option.initFrom(this);
        style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
        painter.restore();
    }
    if (port->autoFillBackground())
        for (const QRect& r : region)
            painter.fillRect(r, fill);
    if (port->testAttribute(Qt::WA_StyledBackground)) {
        QStyleOption option;
        option.initFrom(port);
        port->style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, port);
    }
}

bool RowTreeView::viewportEvent(QEvent* event)
{
    // The base class handles the event first and its answer is returned unchanged. Opacity is then
    // worked out again for the events that can alter the background or the area it must cover.
    const bool handled = QAbstractItemView::viewportEvent(event);
    switch (event->type()) {
    case QEvent::Polish:
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::Resize:
    case QEvent::Show: updateViewportOpacity(); break;
    default: break;
    }
    return handled;
}

void RowTreeView::paintEvent(QPaintEvent* event)
{
    // A layout still pending is carried out now, so that the row count, top row and heights read
    // below belong to the current model.
    executeDelayedItemsLayout();
    QPainter painter(viewport());
    // This comes before the early return: a view without model, columns or delegate must still
    // cover its viewport, because Qt has not erased it.
    if (viewport()->testAttribute(Qt::WA_OpaquePaintEvent))
        paintViewportBackground(painter, event->region());
    if (!model() || headerView->count() == 0 || !itemDelegate())
        return;
    QStyleOptionViewItem option = viewOptions();
    // Kept as the base for each row, since option.state is overwritten in the loop and flags of
    // one row must not reach the next.
    const QStyle::State state = option.state;
    const int height = viewport()->height();
    const int width = viewport()->width();
    const qint64 total = shownRowCount();
    // The first row may begin above the viewport. With an offset of 7, rows 20 high and a viewport
    // 30 high, rows are drawn at -7 and 13, and the loop ends at 33.
    int y = -topOffset();
    for (qint64 row = topRow(); row < total && y < height; ++row) {
        const Place place = placeOfShownRow(row);
        if (!place.index.isValid())
            break;
        const int h = rowHeight(place.index);
        option.rect = QRect(0, y, width, h);
        const int rows = model()->rowCount(place.index.parent());
        // Sibling means that a later row exists under the same parent: of three children, rows 0
        // and 1 have it and row 2 does not. drawRow reads Open back from this state to pass it to
        // drawBranches.
        option.state = state | (place.open ? QStyle::State_Open : QStyle::State_None) |
                       (model()->hasChildren(place.index) ? QStyle::State_Children : QStyle::State_None) |
                       (place.index.row() < rows - 1 ? QStyle::State_Sibling : QStyle::State_None);
        drawRow(&painter, option, place.index, place.level);
        y += h;
    }
}

void RowTreeView::drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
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
        // Sections are walked in the order they appear, but the model is asked by logical column,
        // so columns moved by the user still show their own data.
        const int column = headerView->logicalIndex(visual);
        if (headerView->isSectionHidden(column))
            continue;
        int position = headerView->sectionViewportPosition(column);
        int width = headerView->sectionSize(column);
        const QModelIndex cell = model()->index(index.row(), column, parent);
        if (!cell.isValid())
            continue;
        // opt is reused from cell to cell. Without this reset, the selection, focus or disabled
        // state of one cell would carry over to the next.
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
        // In an enabled view the colour group is chosen for each cell: Disabled for an item
        // without ItemIsEnabled, otherwise Active or Inactive. In a disabled view the palette
        // stays as the option brought it.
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
            // Column 0 is split into branch area and item. At position 0, width 200 and
            // indentation 40, the branches take 0 to 39 and the item 40 to 199; right to left, the
            // branches start at 160 and the item takes 0 to 159.
            const int i = indentationOf(level);
            const QRect branches(reverse ? position + width - i : position, y, i, height);
            // A column 30 wide with an indentation of 40 would let the branches run into its
            // neighbour, so painting is clipped to the column until they are drawn.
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
            // The row panel is drawn without the selection, but the delegate needs the flag, so
            // the state is put back afterwards.
            const QStyle::State kept = opt.state;
            opt.state &= ~QStyle::State_Selected;
            opt.rect.setRect(reverse ? position : i + position, y, width - i, height);
            style()->drawPrimitive(QStyle::PE_PanelItemViewRow, &opt, painter, this);
            opt.state = kept;
            if (indent != 0)
                drawBranches(painter, branches, index, level, open);
            if (clip)
                painter->restore();
            // Only left to right does the item start after the branches. In both directions it
            // loses their width.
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

// Draws one piece, indent wide, for each level: first the item's own, next to its text, then one
// for each ancestor, moving outward to the root.
void RowTreeView::drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index, int level,
                               bool open) const
{
    const bool reverse = isRightToLeft();
    const int outer = rootDecoration ? 0 : 1;
    // The start lies just past the item's end of the area. For a left-to-right area from 0 to 59
    // and an indent of 20 it is 60, and the pieces land at 40, 20 and 0. The 1 is added because
    // QRect::right() is the last pixel inside.
    QRect primitive(reverse ? rect.left() : rect.right() + 1, rect.top(), indent, rect.height());
    QModelIndex current = index.parent();
    QModelIndex ancestor = current.parent();

    QStyleOptionViewItem opt = viewOptions();
    QStyle::State extra = QStyle::State_None;
    if (isEnabled())
        extra |= QStyle::State_Enabled;
    if (hasFocus())
        extra |= QStyle::State_Active;
    // The painter is shared with the cells drawn next, so its brush origin is saved and put back
    // at the end. In between it follows the vertical offset, which keeps a patterned branch line
    // continuous while scrolling by pixels.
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
        opt.state = QStyle::State_Item | extra | (siblings ? QStyle::State_Sibling : QStyle::State_None) |
                    (children ? QStyle::State_Children : QStyle::State_None) |
                    (open ? QStyle::State_Open : QStyle::State_None);
        style()->drawPrimitive(QStyle::PE_IndicatorBranch, &opt, painter, this);
    }
    // The item's own level is already drawn. An ancestor's piece carries neither Item, Children
    // nor Open, only whether the line goes on to a later sibling of that ancestor.
    for (--level; level >= outer; --level) {
        primitive.moveLeft(reverse ? primitive.left() + indent : primitive.left() - indent);
        opt.rect = primitive;
        opt.state = extra;
        // current is the ancestor at this level and ancestor its parent. For a top-level row the
        // parent is invalid, and rowCount then counts the top-level rows.
        if (model()->rowCount(ancestor) - 1 > current.row())
            opt.state |= QStyle::State_Sibling;
        style()->drawPrimitive(QStyle::PE_IndicatorBranch, &opt, painter, this);
        current = ancestor;
        ancestor = current.parent();
    }
    painter->setBrushOrigin(origin);
}
