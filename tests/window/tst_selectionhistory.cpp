// The selection history on two list views: clicks recorded as places, Alt+Left and Alt+Right
// along them, places forward of a new choice dropped, removed rows passed over.
#include "selectionhistory.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QListView>
#include <QStandardItemModel>
#include <QtTest>

// Drives a SelectionHistory over two ten-row lists in one window and checks which places its Back
// and Forward actions choose. A click changes a view's current row, which a lambda connected in
// init() passes to record(); Alt+Left and Alt+Right make the history emit placeChosen, whose
// handler selects the row and notes the view in chosenView. Both directions share the navigating
// flag, which keeps rows set by code out of the history. init() builds a new window for each test
// and cleanup() deletes it, so no place carries over.
class TestSelectionHistory : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void backAndForwardAlongClicks();
    void newChoiceDropsThePlacesForward();
    void removedRowsArePassedOver();
    void samePlaceOnceAndOldestDropped();

private:
    void click(QListView* view, int row);
    // Sends Alt plus the key to the focused widget, or to the window when nothing has the focus.
    // The actions belong to the window, so their shortcuts work from either list.
    void key(int key)
    {
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : window, Qt::Key(key), Qt::AltModifier);
    }
    int currentRow(QListView* view) const { return view->currentIndex().row(); }

    QWidget* window = nullptr;
    QListView* left = nullptr;
    QListView* right = nullptr;
    QStandardItemModel* leftModel = nullptr;
    QStandardItemModel* rightModel = nullptr;
    SelectionHistory* history = nullptr;
    QWidget* chosenView = nullptr;  // where the last place chosen is
    // True while code sets a current row. currentChanged is emitted inside setCurrentIndex(), so
    // raising the flag around that call is enough to keep the row from being recorded.
    bool navigating = false;
};

void TestSelectionHistory::init()
{
    window = new QWidget;
    auto* layout = new QHBoxLayout(window);
    leftModel = new QStandardItemModel(window);
    rightModel = new QStandardItemModel(window);
    for (int r = 0; r < 10; ++r) {
        leftModel->appendRow(new QStandardItem(QStringLiteral("left %1").arg(r)));
        rightModel->appendRow(new QStandardItem(QStringLiteral("right %1").arg(r)));
    }
    left = new QListView(window);
    left->setModel(leftModel);
    right = new QListView(window);
    right->setModel(rightModel);
    layout->addWidget(left);
    layout->addWidget(right);
    history = new SelectionHistory(window);
    window->addAction(history->backAction());
    window->addAction(history->forwardAction());
    // What the window does: a choice by the user is recorded, a place chosen by the history
    // is selected without being recorded again.
    for (QListView* view : {left, right})
        connect(view->selectionModel(), &QItemSelectionModel::currentChanged, this, [this, view](const QModelIndex& i) {
            // An invalid index means the view has no current row, which is no place to return to.
            if (!navigating && i.isValid())
                history->record(view, i);
        });
    connect(history, &SelectionHistory::placeChosen, this, [this](QWidget* view, const QModelIndex& index) {
        navigating = true;
        auto* list = qobject_cast<QListView*>(view);
        list->setCurrentIndex(index);
        // The focus follows the place, so the next key() goes to the view just chosen.
        list->setFocus();
        chosenView = view;
        navigating = false;
    });
    // A view taking the focus without a current row would make its first row current: a
    // choice of its own.
    navigating = true;
    // No test clicks row 9, so the first click in either view changes its current row and is
    // recorded.
    left->setCurrentIndex(leftModel->index(9, 0));
    right->setCurrentIndex(rightModel->index(9, 0));
    navigating = false;
    window->resize(600, 400);
    window->show();
    QApplication::setActiveWindow(window);
    QVERIFY(QTest::qWaitForWindowActive(window));
    QVERIFY(!history->backAction()->isEnabled());
    QVERIFY(!history->forwardAction()->isEnabled());
}

void TestSelectionHistory::cleanup()
{
    // The models and views are children of the window and go with it.
    delete window;
    window = nullptr;
    chosenView = nullptr;
}

void TestSelectionHistory::click(QListView* view, int row)
{
    const QModelIndex index = view->model()->index(row, 0);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
    QCOMPARE(currentRow(view), row);
}

void TestSelectionHistory::backAndForwardAlongClicks()
{
    click(left, 1);
    QVERIFY(!history->backAction()->isEnabled());
    click(right, 4);
    click(left, 2);
    QVERIFY(history->backAction()->isEnabled());
    QVERIFY(!history->forwardAction()->isEnabled());

    // The places are left 1, right 4, left 2 and the history stands on the last: the first Back
    // gives right 4, the second left 1.
    key(Qt::Key_Left);
    QCOMPARE(chosenView, right);
    QCOMPARE(currentRow(right), 4);
    QVERIFY(right->hasFocus());
    QVERIFY(history->forwardAction()->isEnabled());
    key(Qt::Key_Left);
    QCOMPARE(chosenView, left);
    QCOMPARE(currentRow(left), 1);
    QVERIFY(!history->backAction()->isEnabled());
    // At the oldest place Back chooses nothing.
    chosenView = nullptr;
    // Back is disabled here, so its shortcut would do nothing; move() is called directly to reach
    // the history's own limit.
    history->move(-1);
    QCOMPARE(chosenView, nullptr);

    key(Qt::Key_Right);
    QCOMPARE(chosenView, right);
    key(Qt::Key_Right);
    QCOMPARE(chosenView, left);
    QCOMPARE(currentRow(left), 2);
    QVERIFY(!history->forwardAction()->isEnabled());
    QVERIFY(history->backAction()->isEnabled());

    history->clear();
    QVERIFY(!history->backAction()->isEnabled());
    QVERIFY(!history->forwardAction()->isEnabled());
}

void TestSelectionHistory::newChoiceDropsThePlacesForward()
{
    click(left, 1);
    click(left, 2);
    click(left, 3);
    key(Qt::Key_Left);
    key(Qt::Key_Left);
    QCOMPARE(currentRow(left), 1);
    // The history stands on left 1 with left 2 and left 3 forward; this choice replaces both and
    // leaves left 1, right 7.
    click(right, 7);
    QVERIFY(!history->forwardAction()->isEnabled());
    key(Qt::Key_Left);
    QCOMPARE(chosenView, left);
    QCOMPARE(currentRow(left), 1);
    QVERIFY(!history->backAction()->isEnabled());
    key(Qt::Key_Right);
    QCOMPARE(chosenView, right);
    QCOMPARE(currentRow(right), 7);
    QVERIFY(!history->forwardAction()->isEnabled());
}

void TestSelectionHistory::removedRowsArePassedOver()
{
    click(left, 1);
    click(right, 5);
    click(left, 8);
    // The row goes while the view is elsewhere (the view would move its current row off it
    // and so make a new choice).
    navigating = true;
    right->setCurrentIndex(rightModel->index(0, 0));
    navigating = false;
    rightModel->removeRows(5, 1);
    // The places were left 1, right 5, left 8: with right 5 gone, a single Back from left 8 lands
    // on left 1.
    key(Qt::Key_Left);
    QCOMPARE(chosenView, left);
    QCOMPARE(currentRow(left), 1);
    // Every place forward is gone: Forward chooses nothing.
    leftModel->removeRows(8, 1);
    // Cleared because the Back step above set it; a value after the next key can then come only
    // from Forward.
    chosenView = nullptr;
    key(Qt::Key_Right);
    QCOMPARE(chosenView, nullptr);
    QCOMPARE(currentRow(left), 1);
}

void TestSelectionHistory::samePlaceOnceAndOldestDropped()
{
    click(left, 1);
    // Recording the place the history already stands on adds nothing, so Back stays off.
    history->record(left, leftModel->index(1, 0));
    QVERIFY(!history->backAction()->isEnabled());

    // The views alternate, so neighbouring records differ: i = 0 is left 0, i = 1 is right 1. With
    // the click above, kPlaces + 6 places are offered.
    for (size_t i = 0; i < SelectionHistory::kPlaces + 5; ++i)
        history->record(i % 2 ? right : left, (i % 2 ? rightModel : leftModel)->index(int(i % 10), 0));
    size_t backs = 0;
    while (history->backAction()->isEnabled()) {
        history->move(-1);
        ++backs;
    }
    // With kPlaces kept and the history on the newest, kPlaces - 1 steps reach the oldest; the six
    // before it were dropped.
    QCOMPARE(backs, SelectionHistory::kPlaces - 1);
}

QTEST_MAIN(TestSelectionHistory)
#include "tst_selectionhistory.moc"
