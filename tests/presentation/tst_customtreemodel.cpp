// The packet tree model: three-level appends, Info and Item extension, null targets, clearAll.
#include "customtreemodel.h"

#include <QAbstractItemModelTester>
#include <QtTest>

#include <memory>

namespace {

// Drives a CustomTreeModel through its append, extend and clear calls and checks the result by
// reading back the CellTable kept under Qt::UserRole. The append calls name no parent: the model
// goes by its own last top-level row and last sub row, so the order of calls in a test decides
// where each row lands. The helpers build tables and rows from short keys, which lets expected and
// stored content be compared as values. Every test function, and every data row of one, runs on a
// new model made by init() and dropped by cleanup().
CellTable table(std::initializer_list<const char*> rowKeys)
{
    CellTable t;
    // Each key becomes a row of its own with a single cell, so table({"A1", "Y"}) has two rows.
    for (const char* k : rowKeys)
        t.append(CellRow{CellMap{{"key", k}}});
    return t;
}

// Builds one row with a cell per key, the other way round from table(): cells({"x", "y"}) is a
// single row two cells wide.
CellRow cells(std::initializer_list<const char*> keys)
{
    CellRow r;
    for (const char* k : keys)
        r.append(CellMap{{"key", k}});
    return r;
}

// An invalid index, or a value that cannot be converted, comes back as a default-made CellTable
// rather than as an error, so comparing with a table that has rows also proves that the item
// exists.
CellTable stored(const QModelIndex& index)
{
    return index.data(Qt::UserRole).value<CellTable>();
}

}  // namespace

class TestCustomTreeModel : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void threeLevels();
    void subSubFollowsLastSubRow();
    void displayRoleIsEmpty();
    void rowsInsertedSeesTable();
    void nullTarget_data();
    void nullTarget();
    void extend_data();
    void extend();
    void infoOnEmptyTableAddsFirstRow();
    void incompatibleStoredValue_data();
    void incompatibleStoredValue();
    void clearAllForgetsEverything();

private:
    std::unique_ptr<CustomTreeModel> model;
    // Declared after the model, so that it is also destroyed first if the members go without
    // cleanup().
    std::unique_ptr<QAbstractItemModelTester> tester;
};

void TestCustomTreeModel::init()
{
    model = std::make_unique<CustomTreeModel>(nullptr);
    // clearAllForgetsEverything() needs a label here: it checks that the header is gone
    // afterwards.
    model->setHorizontalHeaderLabels({"Package View"});
    // The tester follows the model's signals and checks its consistency at each change; in QtTest
    // mode a broken rule fails the running test.
    tester =
        std::make_unique<QAbstractItemModelTester>(model.get(), QAbstractItemModelTester::FailureReportingMode::QtTest);
}

void TestCustomTreeModel::cleanup()
{
    // The tester goes before the model it observes. It may already be null, since extend() drops
    // it for its long cases.
    tester.reset();
    model.reset();
}

void TestCustomTreeModel::threeLevels()
{
    model->appendRowPar("", table({"A"}));
    model->appendRowSub("", table({"A1"}));
    model->appendRowSubSub("", table({"A1a"}));
    model->appendRowSubSub("", table({"A1b"}));
    // Moves the sub level on from A1: a sub-sub row appended after this would go under A2, which
    // is why A2 is expected to have no children.
    model->appendRowSub("", table({"A2"}));
    model->appendRowPar("", table({"B"}));
    model->appendRowSub("", table({"B1"}));

    QCOMPARE(model->rowCount(), 2);
    const QModelIndex a = model->index(0, 0);
    const QModelIndex b = model->index(1, 0);
    QCOMPARE(stored(a), table({"A"}));
    QCOMPARE(model->rowCount(a), 2);
    QCOMPARE(stored(model->index(0, 0, a)), table({"A1"}));
    QCOMPARE(stored(model->index(1, 0, a)), table({"A2"}));
    const QModelIndex a1 = model->index(0, 0, a);
    QCOMPARE(model->rowCount(a1), 2);
    QCOMPARE(stored(model->index(0, 0, a1)), table({"A1a"}));
    QCOMPARE(stored(model->index(1, 0, a1)), table({"A1b"}));
    QCOMPARE(model->rowCount(model->index(1, 0, a)), 0);
    QCOMPARE(model->rowCount(b), 1);
    QCOMPARE(stored(model->index(0, 0, b)), table({"B1"}));
    QCOMPARE(model->columnCount(), 1);
}

// A new top-level row does not move the sub level: sub-sub rows keep going to the last sub row.
void TestCustomTreeModel::subSubFollowsLastSubRow()
{
    model->appendRowPar("", table({"A"}));
    model->appendRowSub("", table({"A1"}));
    model->appendRowPar("", table({"B"}));
    // B is the last top-level row by now, yet X must land under A1, the last sub row appended.
    model->appendRowSubSub("", table({"X"}));
    // Item adds a row to the target's own table, not a child to the tree: A1 ends with the rows A1
    // and Y and still has one child.
    model->appendRowSubItem(cells({"Y"}));

    const QModelIndex a1 = model->index(0, 0, model->index(0, 0));
    QCOMPARE(model->rowCount(model->index(1, 0)), 0);
    QCOMPARE(model->rowCount(a1), 1);
    QCOMPARE(stored(model->index(0, 0, a1)), table({"X"}));
    QCOMPARE(stored(a1), table({"A1", "Y"}));
}

void TestCustomTreeModel::displayRoleIsEmpty()
{
    model->appendRowPar("name", table({"A"}));
    const QModelIndex a = model->index(0, 0);
    const QVariant display = a.data(Qt::DisplayRole);
    // The type is checked as well, because an invalid QVariant would also turn into an empty
    // string.
    QCOMPARE(display.userType(), int(QMetaType::QString));
    QCOMPARE(display.toString(), QString());
    QCOMPARE(a.data(Qt::UserRole).userType(), qMetaTypeId<CellTable>());
    QVERIFY(!model->data(QModelIndex(), Qt::UserRole).isValid());
}

// Views lay new rows out from rowsInserted, so the table must already be there.
void TestCustomTreeModel::rowsInsertedSeesTable()
{
    QVector<CellTable> seen;
    // The table is read while the signal is being delivered, so a model that stored it only after
    // inserting the row would record an empty one. The lambda holds a reference to a local and
    // stays connected until the model is destroyed: nothing may be inserted after this function
    // returns.
    connect(model.get(), &QAbstractItemModel::rowsInserted, this,
            [&](const QModelIndex& parent, int first, int) { seen.append(stored(model->index(first, 0, parent))); });
    model->appendRowPar("", table({"A"}));
    model->appendRowSub("", table({"A1"}));
    model->appendRowSubSub("", table({"A1a"}));
    QCOMPARE(seen, (QVector<CellTable>{table({"A"}), table({"A1"}), table({"A1a"})}));
}

// Names the call under test, so that a data row can carry it as a value; the metatype declaration
// lets it be a column.
enum class Op { Sub, SubSub, ParInfo, ParItem, SubInfo, SubItem };
Q_DECLARE_METATYPE(Op)

static void apply(CustomTreeModel* m, Op op)
{
    switch (op) {
    case Op::Sub: m->appendRowSub("", table({"S"})); break;
    case Op::SubSub: m->appendRowSubSub("", table({"SS"})); break;
    case Op::ParInfo: m->appendRowParInfo(cells({"I"})); break;
    case Op::ParItem: m->appendRowParItem(cells({"I"})); break;
    case Op::SubInfo: m->appendRowSubInfo(cells({"I"})); break;
    case Op::SubItem: m->appendRowSubItem(cells({"I"})); break;
    }
}

void TestCustomTreeModel::nullTarget_data()
{
    QTest::addColumn<bool>("afterClear");
    QTest::addColumn<bool>("withTopLevel");
    QTest::addColumn<Op>("op");
    QTest::addColumn<QString>("message");

    for (bool afterClear : {false, true}) {
        const char* when = afterClear ? "after clearAll: " : "new model: ";
        auto row = [&](const char* name, bool top, Op op, const char* msg) {
            QTest::newRow(qPrintable(QString(when) + name)) << afterClear << top << op << QString(msg);
        };
        // The texts are compared with the model's debug output as a whole, so the prefix that some
        // of them have and others lack is part of the check.
        row("Sub", false, Op::Sub, ">>>rootItem is null");
        row("SubSub", false, Op::SubSub, ">>>subItem is null");
        row("ParInfo", false, Op::ParInfo, "rootItem is null");
        row("ParItem", false, Op::ParItem, "rootItem is null");
        row("SubInfo", false, Op::SubInfo, "subItem is null");
        row("SubItem", false, Op::SubItem, "subItem i null");
        // With a top-level row but no sub row, the sub-level calls still have no target. Op::Sub
        // is absent here because it would succeed.
        row("SubSub under a top-level row", true, Op::SubSub, ">>>subItem is null");
        row("SubInfo under a top-level row", true, Op::SubInfo, "subItem is null");
        row("SubItem under a top-level row", true, Op::SubItem, "subItem i null");
    }
}

void TestCustomTreeModel::nullTarget()
{
    QFETCH(bool, afterClear);
    QFETCH(bool, withTopLevel);
    QFETCH(Op, op);
    QFETCH(QString, message);

    // Both levels are filled before clearing, so a parent remembered past clearAll() would show up
    // as a target.
    if (afterClear) {
        model->appendRowPar("", table({"old"}));
        model->appendRowSub("", table({"old sub"}));
        model->clearAll();
    }
    if (withTopLevel)
        model->appendRowPar("", table({"A"}));
    const int rowsBefore = model->rowCount();

    // Must come before the call. It also makes the message required: the test fails if it never
    // arrives.
    QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
    apply(model.get(), op);

    QCOMPARE(model->rowCount(), rowsBefore);
    if (withTopLevel) {
        QCOMPARE(model->rowCount(model->index(0, 0)), 0);
        QCOMPARE(stored(model->index(0, 0)), table({"A"}));
    }
}

void TestCustomTreeModel::extend_data()
{
    QTest::addColumn<bool>("sub");
    QTest::addColumn<bool>("info");
    QTest::addColumn<CellTable>("before");
    QTest::addColumn<CellTable>("after");
    QTest::addColumn<int>("below");  // rows appended under the target before it is extended

    const CellTable ab = {cells({"A"}), cells({"B"})};
    for (bool sub : {false, true}) {
        const QString level = sub ? "sub " : "top-level ";
        // Info puts its cells at the end of the last row: {A}, {B} becomes {A}, {B, x, y}. Item,
        // below, leaves the rows alone and adds {x, y} as a third.
        QTest::newRow(qPrintable(level + "Info widens the last of two rows"))
            << sub << true << ab << CellTable{cells({"A"}), cells({"B", "x", "y"})} << 0;
        QTest::newRow(qPrintable(level + "Info lengthens a single row"))
            << sub << true << CellTable{cells({"A", "B"})} << CellTable{cells({"A", "B", "x", "y"})} << 0;
        QTest::newRow(qPrintable(level + "Item adds a row"))
            << sub << false << ab << CellTable{cells({"A"}), cells({"B"}), cells({"x", "y"})} << 0;
        // The target's lines and their extension far apart among the model's parts.
        QTest::newRow(qPrintable(level + "Info after 70000 rows below it"))
            << sub << true << ab << CellTable{cells({"A"}), cells({"B", "x", "y"})} << 70000;
        QTest::newRow(qPrintable(level + "Item after 70000 rows below it"))
            << sub << false << ab << CellTable{cells({"A"}), cells({"B"}), cells({"x", "y"})} << 70000;
    }
}

void TestCustomTreeModel::extend()
{
    QFETCH(bool, sub);
    QFETCH(bool, info);
    QFETCH(CellTable, before);
    QFETCH(CellTable, after);
    QFETCH(int, below);

    model->appendRowPar("", sub ? table({"top"}) : before);
    if (sub)
        model->appendRowSub("", before);
    if (below > 0)
        tester.reset();  // it would check every one of the rows below
    // The filler goes one level below the target, so the target stays the last row of its own
    // level and is still the one extended.
    for (int i = 0; i < below; ++i) {
        if (sub)
            model->appendRowSubSub("", table({"child"}));
        else
            model->appendRowSub("", table({"child"}));
    }
    // Taken after the filler rows, since a plain QModelIndex is not meant to be kept across
    // changes to the model.
    const QModelIndex target = sub ? model->index(0, 0, model->index(0, 0)) : model->index(0, 0);
    // Created once the tree is built, so it counts the extension alone: exactly one dataChanged,
    // for the target.
    QSignalSpy changed(model.get(), &QAbstractItemModel::dataChanged);

    const CellRow extra = cells({"x", "y"});
    if (sub && info)
        model->appendRowSubInfo(extra);
    else if (sub)
        model->appendRowSubItem(extra);
    else if (info)
        model->appendRowParInfo(extra);
    else
        model->appendRowParItem(extra);

    QCOMPARE(stored(target), after);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toModelIndex(), target);
    if (sub)
        QCOMPARE(stored(model->index(0, 0)), table({"top"}));
}

void TestCustomTreeModel::infoOnEmptyTableAddsFirstRow()
{
    // There is no last row for Info to widen here, so its cells must become row 0.
    model->appendRowPar("", CellTable());
    model->appendRowParInfo(cells({"x"}));
    QCOMPARE(stored(model->index(0, 0)), CellTable{cells({"x"})});
}

void TestCustomTreeModel::incompatibleStoredValue_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("info");
    QTest::newRow("no value, Info") << QVariant() << true;
    QTest::newRow("no value, Item") << QVariant() << false;
    QTest::newRow("a string, Info") << QVariant(QString("text")) << true;
    QTest::newRow("a string, Item") << QVariant(QString("text")) << false;
}

void TestCustomTreeModel::incompatibleStoredValue()
{
    QFETCH(QVariant, value);
    QFETCH(bool, info);

    model->appendRowPar("", table({"A"}));
    model->appendRowSub("", table({"A1"}));
    const QModelIndex top = model->index(0, 0);
    const QModelIndex sub = model->index(0, 0, top);
    // Replaces the tables behind the model's back, so that the extending calls find something
    // other than a CellTable.
    model->setData(top, value, Qt::UserRole);
    model->setData(sub, value, Qt::UserRole);

    // Each call uses up one expected message: one for the top-level row, one for the sub row.
    QTest::ignoreMessage(QtDebugMsg, "Invalid or incompatible data type");
    QTest::ignoreMessage(QtDebugMsg, "Invalid or incompatible data type");
    if (info) {
        model->appendRowParInfo(cells({"x"}));
        model->appendRowSubInfo(cells({"x"}));
    } else {
        model->appendRowParItem(cells({"x"}));
        model->appendRowSubItem(cells({"x"}));
    }
    // The refused extension must leave the foreign value as it was, not put a new table in its
    // place.
    QCOMPARE(top.data(Qt::UserRole), value);
    QCOMPARE(sub.data(Qt::UserRole), value);
}

void TestCustomTreeModel::clearAllForgetsEverything()
{
    model->appendRowPar("", table({"A"}));
    model->appendRowSub("", table({"A1"}));
    model->appendRowSubSub("", table({"A1a"}));
    QSignalSpy reset(model.get(), &QAbstractItemModel::modelReset);

    model->clearAll();

    // A lower bound only: clearing may reset the model more than once.
    QVERIFY(reset.count() >= 1);
    QCOMPARE(model->rowCount(), 0);
    QVERIFY(!model->headerData(0, Qt::Horizontal).isValid());

    // Only a new top-level row opens the tree again; the earlier parents are gone.
    QTest::ignoreMessage(QtDebugMsg, ">>>rootItem is null");
    model->appendRowSub("", table({"lost"}));
    model->appendRowPar("", table({"B"}));
    QTest::ignoreMessage(QtDebugMsg, ">>>subItem is null");
    // B opened the top level only; the sub level stays without a target until a sub row is
    // appended, so neither "lost" row gets in.
    model->appendRowSubSub("", table({"lost"}));
    QCOMPARE(model->rowCount(), 1);
    QCOMPARE(model->rowCount(model->index(0, 0)), 0);
}

// Only the model is exercised, so a core application without a GUI is enough.
QTEST_GUILESS_MAIN(TestCustomTreeModel)
#include "tst_customtreemodel.moc"
