// The find bar: text or hex bytes over every cell of the packet view, searched in short slices
// between the window's events, with progress, a count of matches and Cancel.
#include "mainwindow.h"

#include "customtreemodel.h"
#include "modelroles.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>

namespace {

// Each slice of the search gives the event loop back after this long.
constexpr qint64 kSliceNs = 8 * 1000 * 1000;

// Hex bytes as the "Raw" and data cells show them ("2D 00 10"): "2d0010" and "2d 00 10" both
// become "2D 00 10"; anything else stays as typed.
QString hexForm(const QString &needle)
{
    QString digits = needle;
    digits.remove(QLatin1Char(' '));
    static const QRegularExpression hex(QStringLiteral("^([0-9A-Fa-f]{2})+$"));
    if (!hex.match(digits).hasMatch())
        return QString();
    QStringList bytes;
    for (int i = 0; i < digits.size(); i += 2)
        bytes << digits.mid(i, 2).toUpper();
    return bytes.join(QLatin1Char(' '));
}

bool tableMatches(const CellTable &table, const QString &needle, const QString &hex)
{
    for (const CellRow &row : table)
        for (const CellMap &cell : row)
            for (const QString &part : {cell.value(QStringLiteral("key")), cell.value(QStringLiteral("value"))}) {
                if (part.contains(needle, Qt::CaseInsensitive))
                    return true;
                if (!hex.isEmpty() && part.contains(hex, Qt::CaseInsensitive))
                    return true;
            }
    return false;
}

} // namespace

void MainWindow::setupFind()
{
    find_bar = new QToolBar(QStringLiteral("Find"), this);
    find_bar->setObjectName(QStringLiteral("findBar"));
    find_bar->setMovable(false);
    le_find = new QLineEdit(find_bar);
    le_find->setObjectName(QStringLiteral("le_find"));
    le_find->setPlaceholderText(QStringLiteral("Find text or hex bytes"));
    le_find->setToolTip(QStringLiteral("Text or hex bytes (2d 00 10) to find in the keys and values of the "
                                       "packet view's cells; Enter or F3: next, Shift+F3: previous"));
    le_find->setFixedWidth(260);
    le_find->installEventFilter(this);
    find_bar->addWidget(new QLabel(QStringLiteral("Find:"), find_bar));
    find_bar->addWidget(le_find);
    QAction *previous = find_bar->addAction(QStringLiteral("Previous"), this, [this] { startFind(-1); });
    previous->setObjectName(QStringLiteral("action_find_previous"));
    previous->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3));
    previous->setShortcutContext(Qt::WindowShortcut);
    previous->setToolTip(QStringLiteral("Previous match (Shift+F3)"));
    QAction *next = find_bar->addAction(QStringLiteral("Next"), this, [this] { startFind(1); });
    next->setObjectName(QStringLiteral("action_find_next"));
    next->setShortcut(QKeySequence(Qt::Key_F3));
    next->setShortcutContext(Qt::WindowShortcut);
    next->setToolTip(QStringLiteral("Next match (F3)"));
    find_progress = new QProgressBar(find_bar);
    find_progress->setObjectName(QStringLiteral("findProgress"));
    find_progress->setFixedWidth(160);
    find_bar->addWidget(find_progress)->setVisible(false);
    action_find_cancel = find_bar->addAction(QStringLiteral("Cancel"), this, [this] {
        find_timer->stop();
        find_needle.clear();
        find_matches.clear();
        label_find->setText(QStringLiteral("Search cancelled"));
        finishFind();
    });
    action_find_cancel->setObjectName(QStringLiteral("action_find_cancel"));
    action_find_cancel->setToolTip(QStringLiteral("Stop the search"));
    action_find_cancel->setVisible(false);
    label_find = new QLabel(find_bar);
    label_find->setObjectName(QStringLiteral("label_find"));
    find_bar->addWidget(label_find);
    addToolBarBreak(Qt::TopToolBarArea);
    addToolBar(Qt::TopToolBarArea, find_bar);
    find_bar->hide();

    action_find = new QAction(QStringLiteral("Find..."), this);
    action_find->setObjectName(QStringLiteral("action_find"));
    action_find->setShortcut(QKeySequence::Find);
    action_find->setToolTip(QStringLiteral("Find in the packet view (Ctrl+F)"));
    connect(action_find, &QAction::triggered, this, [this] {
        find_bar->show();
        le_find->setFocus();
        le_find->selectAll();
    });
    ui->menu_T->addAction(action_find);
    addAction(action_find);

    find_timer = new QTimer(this);
    find_timer->setInterval(0);
    connect(find_timer, &QTimer::timeout, this, &MainWindow::findSlice);
    connect(le_find, &QLineEdit::textChanged, this, [this] {
        find_timer->stop();
        find_needle.clear();
        label_find->clear();
    });
}

void MainWindow::startFind(int direction)
{
    const QString needle = le_find->text().trimmed();
    if (needle.isEmpty())
        return;
    find_direction = direction;
    if (find_timer->isActive())
        return;
    // The same search over the same rows only steps to the next match.
    if (needle == find_needle && find_done && find_rows == package_imagemodel->rowCount()) {
        stepFind(direction);
        return;
    }
    find_needle = needle;
    find_matches.clear();
    find_at = -1;
    find_next_row = 0;
    find_rows = package_imagemodel->rowCount();
    find_done = false;
    find_progress->setRange(0, std::max(find_rows, 1));
    find_progress->setValue(0);
    for (QAction *a : find_bar->actions())
        if (find_bar->widgetForAction(a) == find_progress)
            a->setVisible(true);
    action_find_cancel->setVisible(true);
    label_find->setText(QStringLiteral("Searching..."));
    find_timer->start();
    findSlice();
}

void MainWindow::findSlice()
{
    const QString hex = hexForm(find_needle);
    QElapsedTimer clock;
    clock.start();
    const int rows = std::min(find_rows, package_imagemodel->rowCount());
    while (find_next_row < rows && clock.nsecsElapsed() < kSliceNs) {
        for (int n = 0; n < 256 && find_next_row < rows; ++n, ++find_next_row) {
            const QModelIndex item = package_imagemodel->index(find_next_row, 0);
            bool hit = tableMatches(item.data(ModelRole::Table).value<CellTable>(), find_needle, hex);
            for (int c = 0, cn = package_imagemodel->rowCount(item); !hit && c < cn; ++c)
                hit = tableMatches(package_imagemodel->index(c, 0, item).data(ModelRole::Table).value<CellTable>(),
                                   find_needle, hex);
            if (hit)
                find_matches.push_back(find_next_row);
        }
    }
    find_progress->setValue(find_next_row);
    if (find_next_row < rows)
        return;
    find_timer->stop();
    find_rows = rows;
    find_done = true;
    finishFind();
    if (find_matches.empty()) {
        label_find->setText(QStringLiteral("No match for \"%1\"").arg(find_needle));
        return;
    }
    // The first match after the row the user is on (before it, searching backwards).
    QModelIndex on = ui->treeView_RawData->currentIndex();
    while (on.parent().isValid())
        on = on.parent();
    const int current = on.isValid() ? on.row() : -1;
    find_at = -1;
    if (find_direction > 0) {
        const auto it = std::upper_bound(find_matches.begin(), find_matches.end(), current);
        find_at = it == find_matches.end() ? 0 : int(it - find_matches.begin());
    } else {
        const auto it = std::lower_bound(find_matches.begin(), find_matches.end(), std::max(current, 0));
        find_at = it == find_matches.begin() ? int(find_matches.size()) - 1 : int(it - find_matches.begin()) - 1;
    }
    stepFind(0);
}

void MainWindow::finishFind()
{
    for (QAction *a : find_bar->actions())
        if (find_bar->widgetForAction(a) == find_progress)
            a->setVisible(false);
    action_find_cancel->setVisible(false);
}

void MainWindow::stepFind(int direction)
{
    if (find_matches.empty()) {
        label_find->setText(QStringLiteral("No match for \"%1\"").arg(find_needle));
        return;
    }
    const int n = int(find_matches.size());
    find_at = ((find_at + direction) % n + n) % n;
    const QModelIndex target = package_imagemodel->index(find_matches[size_t(find_at)], 0);
    QTreeView *packets = ui->treeView_RawData;
    packets->selectionModel()->setCurrentIndex(target, QItemSelectionModel::ClearAndSelect);
    packets->scrollTo(target, QAbstractItemView::PositionAtCenter);
    label_find->setText(QStringLiteral("%1 of %2").arg(find_at + 1).arg(n));
}
