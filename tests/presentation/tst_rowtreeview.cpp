// The row tree view over a light model of any length: its mapping of shown rows to items
// against a plain walk, the work of an append at ten million rows, the keys and the mouse, and
// its painting against the standard tree view's.
#include "rowtreeview.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTreeView>
#include <QtTest>

#include <functional>
#include <vector>

namespace {

// Rows without storage: top-level row r has r % 3 children; a first child has one child of its
// own. An index's id: its level in the top bits, the top-level row, and the child's row.
class LightModel : public QAbstractItemModel
{
public:
    explicit LightModel(int rows = 0) : top(rows) {}

    void append(int rows)
    {
        beginInsertRows(QModelIndex(), top, top + rows - 1);
        top += rows;
        endInsertRows();
    }
    void removeTop(int first, int last)
    {
        beginRemoveRows(QModelIndex(), first, last);
        top -= last - first + 1;
        endRemoveRows();
    }
    // The children per top-level row switch between r % 3 and (r + 1) % 3; a layout change.
    void shiftChildren()
    {
        emit layoutAboutToBeChanged();
        shift = 1 - shift;
        emit layoutChanged();
    }

    static int levelOf(const QModelIndex& i) { return int(i.internalId() >> 60); }
    static int topOf(const QModelIndex& i) { return int(i.internalId() & 0xFFFFFFFFu); }
    static int childOf(const QModelIndex& i) { return int((i.internalId() >> 32) & 0xFFFFu); }

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override
    {
        if (row < 0 || column != 0 || row >= rowCount(parent))
            return QModelIndex();
        if (!parent.isValid())
            return createIndex(row, 0, quintptr(row));
        if (levelOf(parent) == 0)
            return createIndex(row, 0, quintptr(1) << 60 | quintptr(row) << 32 | quintptr(parent.row()));
        return createIndex(row, 0, quintptr(2) << 60 | quintptr(parent.row()) << 32 | quintptr(topOf(parent)));
    }
    QModelIndex parent(const QModelIndex& child) const override
    {
        if (!child.isValid() || levelOf(child) == 0)
            return QModelIndex();
        if (levelOf(child) == 1)
            return createIndex(topOf(child), 0, quintptr(topOf(child)));
        return createIndex(childOf(child), 0,
                           quintptr(1) << 60 | quintptr(childOf(child)) << 32 | quintptr(topOf(child)));
    }
    int rowCount(const QModelIndex& parent = QModelIndex()) const override
    {
        if (!parent.isValid())
            return top;
        if (parent.column() != 0)
            return 0;
        if (levelOf(parent) == 0)
            return (parent.row() + shift) % 3;
        return levelOf(parent) == 1 && parent.row() == 0 ? 1 : 0;
    }
    int columnCount(const QModelIndex& = QModelIndex()) const override { return 1; }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (role != Qt::DisplayRole || !index.isValid())
            return QVariant();
        if (levelOf(index) == 0)
            return QStringLiteral("row %1").arg(index.row());
        return QStringLiteral("child %1.%2").arg(levelOf(index)).arg(index.row());
    }
    QVariant headerData(int, Qt::Orientation o, int role) const override
    {
        return o == Qt::Horizontal && role == Qt::DisplayRole ? QVariant(QStringLiteral("Rows")) : QVariant();
    }

private:
    int top;
    int shift = 0;
};

// Shown rows by walking the whole tree: what the view must agree with.
std::vector<QModelIndex> walk(const QAbstractItemModel& model, const std::function<bool(const QModelIndex&)>& open)
{
    std::vector<QModelIndex> rows;
    std::function<void(const QModelIndex&)> visit = [&](const QModelIndex& parent) {
        for (int r = 0; r < model.rowCount(parent); ++r) {
            const QModelIndex i = model.index(r, 0, parent);
            rows.push_back(i);
            if (open(i))
                visit(i);
        }
    };
    visit(QModelIndex());
    return rows;
}

QImage render(QWidget* w)
{
    QImage image(w->size(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    w->render(&image);
    return image;
}

}  // namespace

class TestRowTreeView : public QObject
{
    Q_OBJECT

private slots:
    void shownRowsMatchAWalk_data();
    void shownRowsMatchAWalk();
    void appendWorkDoesNotGrowWithTheRows();
    void billionsOfPixelsScrollByRows();
    void keys();
    void mouse();
    void selectionOverExpandedRows();
    void layoutChangeKeepsExpandedRows();
    void removedRowsMoveTheRest();
    void paintsLikeTheStandardTreeView();
    void backgroundUnderAStyleSheet_data();
    void backgroundUnderAStyleSheet();
};

void TestRowTreeView::shownRowsMatchAWalk_data()
{
    QTest::addColumn<QVector<int>>("expand");  // top-level rows; negative: its first child too
    QTest::newRow("none") << QVector<int>{};
    QTest::newRow("first and last") << QVector<int>{1, 98};
    QTest::newRow("a run") << QVector<int>{2, 4, 5, 7, 8};
    QTest::newRow("nested") << QVector<int>{-1, 5, -7, 50, -98};
    // A child opened under a closed parent shows once the parent opens.
    QTest::newRow("child first") << QVector<int>{-10, 11};
}

void TestRowTreeView::shownRowsMatchAWalk()
{
    QFETCH(QVector<int>, expand);
    LightModel model(100);
    RowTreeView view;
    view.setModel(&model);
    for (int e : expand) {
        const QModelIndex top = model.index(std::abs(e), 0);
        if (e < 0)
            view.expand(model.index(0, 0, top));
        if (e > 0 || model.rowCount(top) > 0)
            view.expand(top);
    }
    // Collapsing and expanding again keeps the nested state.
    if (!expand.isEmpty()) {
        const QModelIndex top = model.index(std::abs(expand.last()), 0);
        view.collapse(top);
        QVERIFY(!view.isExpanded(top));
        view.expand(top);
    }
    const std::vector<QModelIndex> rows = walk(model, [&](const QModelIndex& i) { return view.isExpanded(i); });
    QCOMPARE(view.shownRowCount(), qint64(rows.size()));
    for (size_t r = 0; r < rows.size(); ++r) {
        QCOMPARE(view.indexOfShownRow(qint64(r)), rows[r]);
        QCOMPARE(view.shownRowOf(rows[r]), qint64(r));
    }
    QVERIFY(!view.indexOfShownRow(qint64(rows.size())).isValid());
    // A child of a closed row is not shown.
    QCOMPARE(view.shownRowOf(model.index(0, 0, model.index(2, 0))),
             view.isExpanded(model.index(2, 0)) ? view.shownRowOf(model.index(2, 0)) + 1 : -1);
}

// Live captures append at the end: one append costs the same whatever the view holds. Counted in
// rows the view visits, not in time.
void TestRowTreeView::appendWorkDoesNotGrowWithTheRows()
{
    LightModel model(0);
    RowTreeView view;
    view.setUniformRowHeights(true);
    view.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view.setModel(&model);
    view.resize(400, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    const int batch = 10000;
    auto appendCost = [&] {
        const quint64 before = view.rowsVisited();
        model.append(batch);
        view.scrollToBottom();
        return view.rowsVisited() - before;
    };
    model.append(batch);
    for (int r : {1, 4, 5, 700})
        view.expand(model.index(r, 0));
    std::vector<quint64> costs;
    while (model.rowCount() < 10000000) {
        const quint64 cost = appendCost();
        const int rows = model.rowCount();
        if (rows == 2 * batch || rows == 100 * batch || rows == 1000 * batch)
            costs.push_back(cost);
    }
    QCOMPARE(costs.size(), size_t(3));
    QCOMPARE(costs[1], costs[0]);
    QCOMPARE(costs[2], costs[0]);
    QVERIFY2(costs[0] < 100, qPrintable(QString::number(costs[0])));

    // Painting visits the rows in sight only.
    quint64 before = view.rowsVisited();
    view.viewport()->repaint();
    QVERIFY2(view.rowsVisited() - before < 100, qPrintable(QString::number(view.rowsVisited() - before)));
    QCOMPARE(view.shownRowCount(), qint64(10000000 + 1 + 1 + 2 + 1));  // rows 1, 4, 5, 700: r % 3 children
    const QModelIndex last = model.index(model.rowCount() - 1, 0);
    QCOMPARE(view.indexAt(QPoint(50, view.viewport()->height() - 2)), last);
    QCOMPARE(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());

    // An append under an expanded row far up also costs the same.
    before = view.rowsVisited();
    view.collapse(model.index(700, 0));
    view.expand(model.index(700, 0));
    QVERIFY(view.rowsVisited() - before < 100);
}

// 2^31 - 1 rows of 50 pixels: more pixels than a scroll bar counts, so it counts rows; the end is
// still reached and the view follows from pixels to rows as the rows grow.
void TestRowTreeView::billionsOfPixelsScrollByRows()
{
    LightModel model(1000);
    RowTreeView view;
    view.setUniformRowHeights(true);
    view.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view.setModel(&model);
    view.resize(400, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QScrollBar* bar = view.verticalScrollBar();
    view.scrollToBottom();
    const int rowHeight = view.visualRect(model.index(0, 0)).height();
    QVERIFY(rowHeight > 0);
    QCOMPARE(bar->maximum(), 1000 * rowHeight - view.viewport()->height());

    model.append(INT_MAX - 1000);
    QCOMPARE(view.shownRowCount(), qint64(INT_MAX));
    // Following: at the end in pixels, at the end in rows.
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(bar->maximum(), INT_MAX - view.viewport()->height() / rowHeight);
    view.setFocus();
    QTest::keyClick(&view, Qt::Key_Home);
    QCOMPARE(view.currentIndex(), model.index(0, 0));
    QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
    const QModelIndex last = model.index(INT_MAX - 1, 0);
    QCOMPARE(view.currentIndex(), last);
    QVERIFY(view.viewport()->rect().contains(view.visualRect(last)));
    QCOMPARE(view.indexAt(view.visualRect(last).center()), last);
    QTest::keyClick(&view, Qt::Key_Up);
    QCOMPARE(view.currentIndex(), model.index(INT_MAX - 2, 0));
    // The middle, by the scroll bar.
    bar->setValue(bar->maximum() / 2);
    QCOMPARE(view.indexAt(QPoint(50, 1)), model.index(bar->maximum() / 2, 0));
}

void TestRowTreeView::keys()
{
    LightModel model(50);
    RowTreeView view;
    view.setModel(&model);
    view.resize(300, 200);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.setFocus();
    QSignalSpy activated(&view, &QAbstractItemView::activated);

    view.setCurrentIndex(model.index(1, 0));
    QTest::keyClick(&view, Qt::Key_Down);
    const QModelIndex two = model.index(2, 0);
    QCOMPARE(view.currentIndex(), two);
    // Right opens, Right again goes into the children where the style says so; Left goes back
    // up, Left again closes.
    QTest::keyClick(&view, Qt::Key_Right);
    QVERIFY(view.isExpanded(two));
    QCOMPARE(view.currentIndex(), two);
    QTest::keyClick(&view, Qt::Key_Down);
    QCOMPARE(view.currentIndex(), model.index(0, 0, two));
    QTest::keyClick(&view, Qt::Key_Right);  // the first child has a child of its own
    QVERIFY(view.isExpanded(model.index(0, 0, two)));
    QTest::keyClick(&view, Qt::Key_Down);
    QCOMPARE(view.currentIndex(), model.index(0, 0, model.index(0, 0, two)));
    QTest::keyClick(&view, Qt::Key_Down);
    QTest::keyClick(&view, Qt::Key_Down);
    QCOMPARE(view.currentIndex(), model.index(3, 0));
    QTest::keyClick(&view, Qt::Key_Up);
    QCOMPARE(view.currentIndex(), model.index(1, 0, two));
    if (view.style()->styleHint(QStyle::SH_ItemView_ArrowKeysNavigateIntoChildren, nullptr, &view)) {
        QTest::keyClick(&view, Qt::Key_Left);
        QCOMPARE(view.currentIndex(), two);
    } else {
        view.setCurrentIndex(two);
    }
    QTest::keyClick(&view, Qt::Key_Left);
    QVERIFY(!view.isExpanded(two));
    // Plus and minus.
    QTest::keyClick(&view, Qt::Key_Plus);
    QVERIFY(view.isExpanded(two));
    QTest::keyClick(&view, Qt::Key_Minus);
    QVERIFY(!view.isExpanded(two));
    // Page Down goes a viewport down, End and Home to the ends, Enter activates.
    const int perPage = view.viewport()->height() / view.visualRect(two).height();
    QTest::keyClick(&view, Qt::Key_PageDown);
    QCOMPARE(view.currentIndex(), model.index(2 + perPage, 0));
    QVERIFY(view.viewport()->rect().contains(view.visualRect(view.currentIndex())));
    QTest::keyClick(&view, Qt::Key_PageUp);
    QCOMPARE(view.currentIndex(), two);
    QTest::keyClick(&view, Qt::Key_End);
    QCOMPARE(view.currentIndex(), model.index(49, 0));
    QVERIFY(view.viewport()->rect().contains(view.visualRect(view.currentIndex())));
    QTest::keyClick(&view, Qt::Key_Home);
    QCOMPARE(view.currentIndex(), model.index(0, 0));
    QTest::keyClick(&view, Qt::Key_Return);
    QCOMPARE(activated.count(), 1);
    // Shift+Down extends the selection.
    view.setSelectionMode(QAbstractItemView::ExtendedSelection);
    QTest::keyClick(&view, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(&view, Qt::Key_Down, Qt::ShiftModifier);
    QCOMPARE(view.selectionModel()->selectedRows().size(), 3);
}

void TestRowTreeView::mouse()
{
    LightModel model(50);
    RowTreeView view;
    view.setModel(&model);
    view.resize(300, 200);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QSignalSpy activated(&view, &QAbstractItemView::activated);
    QSignalSpy expanded(&view, &RowTreeView::expanded);

    const QModelIndex two = model.index(2, 0);
    const QRect r = view.visualRect(two);
    // The branch indicator lies in the indentation left of the item.
    const QPoint branch(r.left() - view.indentation() / 2, r.center().y());
    view.setCurrentIndex(model.index(1, 0));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, branch);
    QVERIFY(view.isExpanded(two));
    QCOMPARE(expanded.count(), 1);
    QCOMPARE(view.currentIndex(), model.index(1, 0));  // the indicator does not select
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, branch);
    QVERIFY(!view.isExpanded(two));
    // A double click there: its press opens, the double click itself does nothing more.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, branch);
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, branch);
    QVERIFY(view.isExpanded(two));
    QCOMPARE(activated.count(), 0);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, branch);
    QVERIFY(!view.isExpanded(two));
    // A row without children has no indicator: the click selects it.
    const QRect zero = view.visualRect(model.index(0, 0));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(zero.left() - view.indentation() / 2, zero.center().y()));
    QCOMPARE(view.currentIndex(), model.index(0, 0));

    // A click selects, a double click activates and opens.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
    QCOMPARE(view.currentIndex(), two);
    QVERIFY(view.selectionModel()->isSelected(two));
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
    QCOMPARE(activated.count(), 1);
    QVERIFY(view.isExpanded(two));
    // The rows below moved down by the two children.
    QCOMPARE(view.indexAt(QPoint(r.center().x(), r.center().y() + 3 * r.height())), model.index(3, 0));
    QCOMPARE(view.indexAt(QPoint(r.center().x(), r.center().y() + r.height())), model.index(0, 0, two));
    // A user's double click: a press and a release, then the double click.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
    QVERIFY(!view.isExpanded(two));

    // The wheel scrolls.
    QCOMPARE(view.verticalScrollBar()->value(), 0);
    const QPoint centre = view.viewport()->rect().center();
    QWheelEvent down(centre, view.viewport()->mapToGlobal(centre), QPoint(), QPoint(0, -120), Qt::NoButton,
                     Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.viewport(), &down);
    QVERIFY(view.verticalScrollBar()->value() > 0);
}

// Shift+click from a row above an expanded one to a row below: every shown row between, the
// children included, is selected, and nothing else.
void TestRowTreeView::selectionOverExpandedRows()
{
    LightModel model(30);
    RowTreeView view;
    view.setSelectionMode(QAbstractItemView::ExtendedSelection);
    view.setModel(&model);
    view.resize(300, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    for (int r : {2, 4, 5})
        view.expand(model.index(r, 0));
    view.expand(model.index(0, 0, model.index(4, 0)));
    const QModelIndex from = model.index(0, 0, model.index(2, 0));
    const QModelIndex to = model.index(6, 0);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, view.visualRect(from).center());
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ShiftModifier, view.visualRect(to).center());
    const std::vector<QModelIndex> rows = walk(model, [&](const QModelIndex& i) { return view.isExpanded(i); });
    const qint64 a = view.shownRowOf(from), b = view.shownRowOf(to);
    for (size_t r = 0; r < rows.size(); ++r)
        QCOMPARE(view.selectionModel()->isSelected(rows[r]), qint64(r) >= a && qint64(r) <= b);

    // Select All: every shown row.
    view.selectAll();
    for (const QModelIndex& i : rows)
        QVERIFY(view.selectionModel()->isSelected(i));
    QCOMPARE(view.selectionModel()->selectedRows().size(), int(rows.size()));
}

namespace {

// Top-level rows "r0".."r<n-1>", row i with i % 3 children "c<i>.<k>".
void fill(QStandardItemModel& model, int rows)
{
    for (int i = 0; i < rows; ++i) {
        auto* item = new QStandardItem(QStringLiteral("r%1").arg(i, 2, 10, QLatin1Char('0')));
        for (int k = 0; k < i % 3; ++k)
            item->appendRow(new QStandardItem(QStringLiteral("c%1.%2").arg(i).arg(k)));
        model.appendRow(item);
    }
}

QStandardItem* named(QStandardItemModel& model, const QString& text)
{
    return model.findItems(text).value(0);
}

}  // namespace

// A sort moves the rows (a layout change): the expanded ones stay expanded where they went.
void TestRowTreeView::layoutChangeKeepsExpandedRows()
{
    QStandardItemModel model;
    fill(model, 20);
    RowTreeView view;
    view.setModel(&model);
    view.expand(named(model, "r04")->index());
    view.expand(named(model, "r05")->index());
    model.sort(0, Qt::DescendingOrder);
    QCOMPARE(named(model, "r04")->row(), 15);
    QVERIFY(view.isExpanded(named(model, "r04")->index()));
    QVERIFY(view.isExpanded(named(model, "r05")->index()));
    QVERIFY(!view.isExpanded(model.index(4, 0)));
    QCOMPARE(view.shownRowCount(), qint64(20 + 1 + 2));
    const std::vector<QModelIndex> rows = walk(model, [&](const QModelIndex& i) { return view.isExpanded(i); });
    for (size_t r = 0; r < rows.size(); ++r)
        QCOMPARE(view.indexOfShownRow(qint64(r)), rows[r]);
}

void TestRowTreeView::removedRowsMoveTheRest()
{
    QStandardItemModel model;
    fill(model, 20);
    RowTreeView view;
    view.setModel(&model);
    view.expand(model.index(2, 0));
    view.expand(model.index(10, 0));
    view.expand(model.index(11, 0));
    model.removeRows(3, 3);  // row 10 becomes row 7
    QVERIFY(view.isExpanded(model.index(2, 0)));
    QVERIFY(view.isExpanded(model.index(7, 0)));
    QVERIFY(view.isExpanded(model.index(8, 0)));
    model.removeRows(2, 1);
    model.item(7)->removeRow(0);
    model.item(6)->appendRow(new QStandardItem(QStringLiteral("new")));
    QVERIFY(!view.isExpanded(model.index(2, 0)));
    const std::vector<QModelIndex> rows = walk(model, [&](const QModelIndex& i) { return view.isExpanded(i); });
    QCOMPARE(view.shownRowCount(), qint64(rows.size()));
    for (size_t r = 0; r < rows.size(); ++r)
        QCOMPARE(view.indexOfShownRow(qint64(r)), rows[r]);
}

// The same model, expansion, selection and scroll position in both views give the same pixels:
// branch indicators, the selected row's colour, the focus, the header.
void TestRowTreeView::paintsLikeTheStandardTreeView()
{
    LightModel model(40);
    QWidget window;
    window.resize(640, 320);
    RowTreeView ours(&window);
    QTreeView theirs(&window);
    for (QAbstractItemView* v : {static_cast<QAbstractItemView*>(&ours), static_cast<QAbstractItemView*>(&theirs)}) {
        v->setModel(&model);
        v->setSelectionMode(QAbstractItemView::ExtendedSelection);
        v->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        v->resize(300, 300);
    }
    ours.setUniformRowHeights(true);
    theirs.setUniformRowHeights(true);
    theirs.move(320, 0);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    for (int r : {1, 2, 5, 8}) {
        ours.expand(model.index(r, 0));
        theirs.expand(model.index(r, 0));
    }
    ours.expand(model.index(0, 0, model.index(5, 0)));
    theirs.expand(model.index(0, 0, model.index(5, 0)));
    const QModelIndex current = model.index(1, 0, model.index(2, 0));
    for (QAbstractItemView* v : {static_cast<QAbstractItemView*>(&ours), static_cast<QAbstractItemView*>(&theirs)}) {
        v->setCurrentIndex(current);
        v->selectionModel()->select(model.index(3, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        v->verticalScrollBar()->setValue(7);
    }
    ours.setFocus();
    QCoreApplication::processEvents();
    theirs.doItemsLayout();
    theirs.verticalScrollBar()->setValue(7);
    QCOMPARE(ours.verticalScrollBar()->maximum(), theirs.verticalScrollBar()->maximum());
    QImage a = render(&ours);
    theirs.setFocus();
    QCoreApplication::processEvents();
    QImage b = render(&theirs);
    if (a != b) {
        a.save(QDir::temp().filePath("rowtreeview-ours.png"));
        b.save(QDir::temp().filePath("rowtreeview-theirs.png"));
    }
    QVERIFY2(a == b, "the pictures differ: see rowtreeview-ours.png and rowtreeview-theirs.png in the temp folder");

    // And what the picture holds: the selected row in the highlight colour, an open row's
    // indicator drawn in its indentation, none beside a row without children.
    const QColor highlight = ours.palette().color(QPalette::Active, QPalette::Highlight);
    const QRect selected = ours.visualRect(model.index(3, 0));
    auto at = [&](int x, int y) { return a.pixelColor(ours.viewport()->mapTo(&ours, QPoint(x, y))); };
    QCOMPARE(at(selected.right() - 2, selected.center().y()), highlight);
    auto inked = [&](const QRect& row) {
        const QColor base = ours.palette().color(QPalette::Base);
        int n = 0;
        for (int x = row.left() - ours.indentation(); x < row.left(); ++x)
            for (int y = row.top(); y <= row.bottom(); ++y)
                n += at(x, y) != base;
        return n;
    };
    QVERIFY(inked(ours.visualRect(model.index(5, 0))) > 0);
    QCOMPARE(inked(ours.visualRect(model.index(6, 0))), 0);
}

void TestRowTreeView::backgroundUnderAStyleSheet_data()
{
    QTest::addColumn<QString>("sheet");
    QTest::addColumn<bool>("opaque");
    QTest::newRow("default palette") << QString() << true;
    // The window's own sheet: every widget beneath the viewport paints the same grey.
    QTest::newRow("window background") << QStringLiteral("background-color: rgb(85, 87, 83);") << true;
    // A view that shows what lies beneath it: its viewport paints nothing of its own.
    QTest::newRow("transparent views") << QStringLiteral("QWidget { background-color: rgb(200, 30, 30); } "
                                                         "QAbstractItemView, QAbstractItemView > QWidget "
                                                         "{ background: transparent; }")
                                       << false;
}

// A viewport whose background covers it paints that background itself (so that a repaint does
// not paint the widgets beneath it), and the picture is the standard tree view's either way.
void TestRowTreeView::backgroundUnderAStyleSheet()
{
    QFETCH(QString, sheet);
    QFETCH(bool, opaque);
    LightModel model(6);
    QWidget window;
    window.resize(640, 320);
    window.setStyleSheet(sheet);
    RowTreeView ours(&window);
    QTreeView theirs(&window);
    for (QAbstractItemView* v : {static_cast<QAbstractItemView*>(&ours), static_cast<QAbstractItemView*>(&theirs)}) {
        v->setModel(&model);
        v->setFocusPolicy(Qt::NoFocus);  // no current row drawn in one of them only
        v->resize(300, 300);
    }
    ours.setUniformRowHeights(true);
    theirs.setUniformRowHeights(true);
    theirs.move(320, 0);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    ours.expand(model.index(1, 0));
    theirs.expand(model.index(1, 0));
    QCoreApplication::processEvents();
    QCOMPARE(ours.viewport()->testAttribute(Qt::WA_OpaquePaintEvent), opaque);
    ours.viewport()->repaint();
    const QImage picture = window.grab().toImage();
    const QImage a = picture.copy(ours.geometry());
    const QImage b = picture.copy(theirs.geometry());
    if (a != b) {
        a.save(QDir::temp().filePath("rowtreeview-sheet-ours.png"));
        b.save(QDir::temp().filePath("rowtreeview-sheet-theirs.png"));
    }
    QVERIFY2(a == b, "the pictures differ: see rowtreeview-sheet-ours.png and -theirs.png in the temp folder");
    // Below the last row: the background the sheet gives, or what shows through the view.
    const QPoint empty = ours.viewport()->mapTo(&ours, QPoint(150, ours.viewport()->height() - 5));
    if (!sheet.isEmpty())
        QCOMPARE(a.pixelColor(empty), opaque ? QColor(85, 87, 83) : QColor(200, 30, 30));
}

QTEST_MAIN(TestRowTreeView)
#include "tst_rowtreeview.moc"
