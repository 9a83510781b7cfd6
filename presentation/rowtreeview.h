// A tree view for very long models: it keeps no per-row layout. Rows have one height (or ask
// the delegate for the few rows it paints), the scroll bar runs over the count of rows shown,
// and the only rows it remembers are the expanded ones, in a sorted tree of their own. So an
// append at the end costs the same at ten rows as at a hundred million, and the view paints
// only the rows in sight. Its API follows the standard tree view's where the window uses it.
#pragma once

#include <QAbstractItemView>
#include <QPersistentModelIndex>

#include <memory>
#include <vector>

class QHeaderView;

class RowTreeView : public QAbstractItemView
{
    Q_OBJECT

public:
    explicit RowTreeView(QWidget* parent = nullptr);
    ~RowTreeView() override;

    void setModel(QAbstractItemModel* model) override;
    void setSelectionModel(QItemSelectionModel* selectionModel) override;

    QHeaderView* header() const { return headerView; }
    void setHeaderHidden(bool hide);
    bool isHeaderHidden() const;

    void setRootIsDecorated(bool show);
    bool rootIsDecorated() const { return rootDecoration; }
    // All rows take the height of the first row (else each row its delegate's size hint).
    void setUniformRowHeights(bool uniform);
    bool uniformRowHeights() const { return uniformHeights; }
    int indentation() const { return indent; }
    void setIndentation(int pixels);
    void setExpandsOnDoubleClick(bool enable) { expandOnDoubleClick = enable; }
    bool expandsOnDoubleClick() const { return expandOnDoubleClick; }

    bool isExpanded(const QModelIndex& index) const;
    void setExpanded(const QModelIndex& index, bool expand);

    // Rows shown: the top-level rows and the children of expanded rows whose parents are shown.
    qint64 shownRowCount() const;
    // The index shown at a row (0 = top), and the row of a shown index (-1 when hidden).
    QModelIndex indexOfShownRow(qint64 row) const;
    qint64 shownRowOf(const QModelIndex& index) const;

    // Rows the view looked up or stepped over since construction (each mapping of a shown row to
    // an index or back counts one, each expanded row passed counts one): a measure of its work
    // that does not depend on the machine.
    quint64 rowsVisited() const { return visited; }

    QRect visualRect(const QModelIndex& index) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    QModelIndex indexAt(const QPoint& point) const override;
    void keyboardSearch(const QString& search) override;
    void reset() override;
    void selectAll() override;
    void doItemsLayout() override;

public slots:
    void expand(const QModelIndex& index);
    void collapse(const QModelIndex& index);
    void expandAll();
    void collapseAll();
    void expandToDepth(int depth);

signals:
    void expanded(const QModelIndex& index);
    void collapsed(const QModelIndex& index);

protected:
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override;
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex& index) const override;
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QVector<int>& roles = QVector<int>()) override;

    void paintEvent(QPaintEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

    // Paints one row at viewport height y (the standard tree view's order: branch area, item
    // background, the delegate per column).
    virtual void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                         int level) const;
    void drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index, int level, bool open) const;
    // The row's height: the uniform one, or its delegate's size hint.
    int rowHeight(const QModelIndex& index) const;

private:
    // An expanded row, or a collapsed one that holds expanded rows below it. Kids are sorted by
    // row; prefix[i] is the rows that kids[0..i) add when shown.
    struct Node {
        QPersistentModelIndex index;
        int row = -1;
        bool open = false;
        qint64 childRows = 0;  // the model's row count under it while open
        qint64 extra = 0;      // rows it adds below itself when shown (0 when closed)
        Node* up = nullptr;
        std::vector<std::unique_ptr<Node>> kids;
        std::vector<qint64> prefix{0};
    };
    // Where a shown row lies: its index, its depth, and whether it is open.
    struct Place {
        QModelIndex index;
        int level = -1;
        bool open = false;
    };

    // The viewport paints its own background when that background covers it whole, so that a
    // repaint does not paint every widget beneath it first (a window whose style sheet sets a
    // background paints it once per widget and layer).
    void updateViewportOpacity();
    bool viewportBackgroundOpaque() const;
    void paintViewportBackground(QPainter& painter, const QRegion& region) const;

    void rowsRemovedDone(const QModelIndex& parent, int start, int end);
    void layoutDone();
    void columnsChanged();
    void headerSectionResized();

    Place placeOfShownRow(qint64 row) const;
    // Node of index (null when none is kept); with create, made on the way.
    Node* nodeOf(const QModelIndex& index, bool create = false);
    const Node* nodeOf(const QModelIndex& index) const;
    // The index itself in column 0, else its sibling there.
    static QModelIndex firstColumn(const QModelIndex& index);
    static size_t kidAtOrAfter(const Node& node, int row);
    void refreshPrefix(Node& node, size_t from);
    // Sets a node's extra from its open state and kids, then its ancestors'.
    void recount(Node* node);
    void dropIfEmpty(Node* node);
    bool shown(const QModelIndex& index) const;
    void setOpen(const QModelIndex& index, bool open, bool emitSignal);
    void rebuildNodes();

    // Heights and positions: each shown row's top in viewport pixels.
    int uniformHeight() const;
    bool perPixel() const;
    qint64 topRow() const;
    int topOffset() const;
    // Viewport y of a shown row's top, walking the rows between for rows of their own height;
    // far rows get an estimate.
    qint64 yOfShownRow(qint64 row) const;
    qint64 shownRowAtY(int y) const;
    void scrollToShownRow(qint64 row, int yInViewport);
    int rowsThatFitFromBottom() const;
    void updateScrollBars();
    int indentationOf(int level) const;
    QRect decorationRect(const QModelIndex& index, int level, qint64 shownRow) const;
    QModelIndex decorationAt(const QPoint& pos) const;
    qint64 pageStepRows(qint64 from, int direction) const;
    void selectShownRows(qint64 from, qint64 to, QItemSelectionModel::SelectionFlags command);
    void appendRanges(QItemSelection& selection, const QModelIndex& parent, const Node* node, qint64 from,
                      qint64 to) const;

    QHeaderView* headerView = nullptr;
    Node root;
    bool rootDecoration = true;
    bool uniformHeights = false;
    bool expandOnDoubleClick = true;
    int indent = 20;
    mutable int defaultHeight = 0;
    // The row at the top while the scroll bar counts rows (more pixels than it can hold).
    bool rowScroll = false;
    bool inGeometries = false;
    QPersistentModelIndex pressed;
    mutable quint64 visited = 0;
};
