// The find bar: text or hex bytes over the packet view's cells and the transfers and parse
// views' lines, searched on threads of their own, with progress, a count of matches and Cancel.
// A match in the transfers or parse view stands for the item's first packet, which the links
// then lead back from.
#include "findbar.h"

#include "backgroundtask.h"
#include "customtreemodel.h"
#include "modelroles.h"
#include "packetdetails.h"
#include "packetrows.h"
#include "packetsearch.h"
#include "packetstore.h"

#include <QAction>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTimer>
#include "rowtreeview.h"

#include <algorithm>

FindBar::FindBar(RowTreeView* packetView, QAbstractItemModel* transferModel, QAbstractItemModel* parseModel,
                 StoreSource store, QWidget* parent)
    : QToolBar(QStringLiteral("Find"), parent), packets(packetView), transfers(transferModel), parse(parseModel),
      storeSource(std::move(store))
{
    setupWidgets();
    find_task = new BackgroundTask(this);
    connect(find_task, &BackgroundTask::finished, this, &FindBar::findFinished);
    action_find = new QAction(QStringLiteral("Find..."), this);
    action_find->setObjectName(QStringLiteral("action_find"));
    action_find->setShortcut(QKeySequence::Find);
    action_find->setToolTip(QStringLiteral("Find in the packet view (Ctrl+F)"));
    connect(action_find, &QAction::triggered, this, [this] {
        show();
        le_find->setFocus();
        le_find->selectAll();
    });

    find_timer = new QTimer(this);
    find_timer->setInterval(50);
    connect(find_timer, &QTimer::timeout, this, [this] {
        if (!find_progress_state)
            return;
        const uint64_t total = find_progress_state->total.load(std::memory_order_relaxed);
        const uint64_t done = find_progress_state->done.load(std::memory_order_relaxed);
        find_progress->setValue(total == 0 ? 0 : int(std::min<uint64_t>(done, total) * 1000 / total));
    });
    const auto restart = [this] {
        if (find_progress_state)
            find_progress_state->cancel.store(true);
        find_done = false;
        find_needle.clear();
        label_find->clear();
    };
    connect(le_find, &QLineEdit::textChanged, this, restart);
    connect(cb_match_case, &QCheckBox::toggled, this, restart);
}

FindBar::~FindBar()
{
    // A search still running reads a store the window no longer shows; it stops at once.
    if (find_task->running()) {
        find_progress_state->cancel.store(true);
        find_task->wait();
    }
}

void FindBar::setupWidgets()
{
    setObjectName(QStringLiteral("findBar"));
    setMovable(false);
    le_find = new QLineEdit(this);
    le_find->setObjectName(QStringLiteral("le_find"));
    le_find->setPlaceholderText(QStringLiteral("Find text or hex bytes"));
    le_find->setToolTip(QStringLiteral("Text or hex bytes (2d 00 10) to find in the keys and values of the "
                                       "packet view's cells; Enter or F3: next, Shift+F3: previous"));
    le_find->setFixedWidth(260);
    le_find->installEventFilter(this);
    addWidget(new QLabel(QStringLiteral("Find:"), this));
    addWidget(le_find);
    cb_match_case = new QCheckBox(QStringLiteral("Match case"), this);
    cb_match_case->setObjectName(QStringLiteral("cb_match_case"));
    cb_match_case->setToolTip(QStringLiteral("Checked: upper and lower case must match; hex bytes match either way"));
    addWidget(cb_match_case);
    QAction* previous = addAction(QStringLiteral("Previous"), this, [this] { startFind(-1); });
    previous->setObjectName(QStringLiteral("action_find_previous"));
    previous->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3));
    previous->setShortcutContext(Qt::WindowShortcut);
    previous->setToolTip(QStringLiteral("Previous match (Shift+F3)"));
    QAction* next = addAction(QStringLiteral("Next"), this, [this] { startFind(1); });
    next->setObjectName(QStringLiteral("action_find_next"));
    next->setShortcut(QKeySequence(Qt::Key_F3));
    next->setShortcutContext(Qt::WindowShortcut);
    next->setToolTip(QStringLiteral("Next match (F3)"));
    find_progress = new QProgressBar(this);
    find_progress->setObjectName(QStringLiteral("findProgress"));
    find_progress->setFixedWidth(160);
    addWidget(find_progress)->setVisible(false);
    action_find_cancel = addAction(QStringLiteral("Cancel"), this, [this] { cancel(); });
    action_find_cancel->setObjectName(QStringLiteral("action_find_cancel"));
    action_find_cancel->setToolTip(QStringLiteral("Stop the search"));
    action_find_cancel->setVisible(false);
    label_find = new QLabel(this);
    label_find->setObjectName(QStringLiteral("label_find"));
    addWidget(label_find);
}

bool FindBar::eventFilter(QObject* watched, QEvent* event)
{
    // Enter in the find field finds the next match, Shift+Enter the one before.
    if (watched == le_find && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            startFind(key->modifiers() & Qt::ShiftModifier ? -1 : 1);
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            hide();
            packets->setFocus();
            return true;
        }
    }
    return QToolBar::eventFilter(watched, event);
}

void FindBar::cancel()
{
    if (find_progress_state)
        find_progress_state->cancel.store(true);
}

void FindBar::forgetResults()
{
    cancel();
    find_needle.clear();
    find_done = false;
    find_matches.clear();
    find_matches.shrink_to_fit();
    find_at = -1;
    label_find->clear();
}

void FindBar::captureReplaced()
{
    forgetResults();
    find_store.reset();
}

void FindBar::startFind(int direction)
{
    const QString needle = le_find->text().trimmed();
    if (needle.isEmpty())
        return;
    const bool matchCase = cb_match_case->isChecked();
    find_direction = direction;
    if (find_task->running())
        return;  // the running search picks its first match in this direction
    // The same search over the same packets only steps to the next match.
    const std::shared_ptr<PacketStore> store = storeSource();
    if (needle == find_needle && find_done && store == find_store && store->size() == find_count &&
        matchCase == find_match_case) {
        stepFind(direction);
        return;
    }
    find_needle = needle;
    find_match_case = matchCase;
    find_done = false;
    find_store = store;
    find_count = store->size();
    find_matches.clear();
    find_at = -1;
    find_progress_state = std::make_shared<packetsearch::Progress>();
    auto found = std::make_shared<std::vector<uint32_t>>();
    find_progress->setRange(0, 1000);
    find_progress->setValue(0);
    showSearching(true);
    label_find->setText(QStringLiteral("Searching..."));

    // The packets by the records the packet view shows, and the other views' lines, read
    // under the gate of their records. The task holds the store and the records it reads, so
    // a Clear or Open meanwhile cannot take them away; the models outlive the bar.
    packetsearch::Scope scope;
    scope.store = store.get();
    scope.count = find_count;
    if (const auto* shown = qobject_cast<const CustomTreeModel*>(packets->model()); shown && shown->packetRows())
        scope.feed = shown->feed();
    scope.views = {transfers, parse};
    const std::shared_ptr<packetsearch::Progress> progress = find_progress_state;
    find_running_found = found;
    find_timer->start();
    find_task->run([store, scope, needle, progress, found, matchCase] {
        *found = packetsearch::find(scope, needle, *progress, matchCase, filterThreads());
    });
}

void FindBar::findFinished()
{
    const std::shared_ptr<std::vector<uint32_t>> found = std::move(find_running_found);
    find_timer->stop();
    showSearching(false);
    if (!find_progress_state)
        return;
    const bool cancelled = find_progress_state->cancel.load();
    find_progress_state.reset();
    // A Clear or Open meanwhile replaced the capture: the positions found are not its own.
    if (find_store != storeSource()) {
        find_needle.clear();
        find_store.reset();
        label_find->setText(QStringLiteral("The capture changed during the search; search again"));
        return;
    }
    if (cancelled) {
        find_needle.clear();
        label_find->setText(QStringLiteral("Search cancelled"));
        return;
    }
    // The packets' own matches and the other views', in store order, each packet once.
    find_matches = std::move(*found);
    // Up to this many matches are checked against the rows shown, so the count leaves out what
    // the filters hide; more are passed over when stepping instead (a search per match here
    // would hold the window up).
    constexpr size_t kCheckedMatches = 20000;
    const QAbstractItemModel& shown = *packets->model();
    if (find_matches.size() <= kCheckedMatches)
        find_matches.erase(std::remove_if(find_matches.begin(), find_matches.end(),
                                          [&shown](uint32_t p) { return packetrows::rowOfPacket(shown, int(p)) < 0; }),
                           find_matches.end());
    find_done = true;
    if (find_matches.empty()) {
        label_find->setText(QStringLiteral("No match for \"%1\"").arg(find_needle));
        return;
    }
    pickFirstMatch();
}

void FindBar::pickFirstMatch()
{
    // The first match after the packet the user is on (before it, searching backwards).
    QModelIndex on = packets->currentIndex();
    while (on.parent().isValid())
        on = on.parent();
    const int64_t current = on.isValid() ? firstPacketOf(on) : -1;
    if (find_direction > 0) {
        const auto it = std::upper_bound(find_matches.begin(), find_matches.end(), current,
                                         [](int64_t v, uint32_t m) { return v < int64_t(m); });
        find_at = it == find_matches.end() ? 0 : int(it - find_matches.begin());
    } else {
        const auto it = std::lower_bound(find_matches.begin(), find_matches.end(), current,
                                         [](uint32_t m, int64_t v) { return int64_t(m) < v; });
        find_at = it == find_matches.begin() ? int(find_matches.size()) - 1 : int(it - find_matches.begin()) - 1;
    }
    stepFind(0);
}

void FindBar::showSearching(bool on)
{
    for (QAction* a : actions())
        if (widgetForAction(a) == find_progress)
            a->setVisible(on);
    action_find_cancel->setVisible(on);
}

void FindBar::stepFind(int direction)
{
    if (find_matches.empty()) {
        label_find->setText(QStringLiteral("No match for \"%1\"").arg(find_needle));
        return;
    }
    // A match the filters hide is passed over, in the direction of the step.
    const int n = int(find_matches.size());
    const int step = direction != 0 ? direction : (find_direction != 0 ? find_direction : 1);
    int at = ((find_at + direction) % n + n) % n;
    for (int tries = 0; tries < n; ++tries, at = ((at + step) % n + n) % n) {
        const int row = packetrows::rowOfPacket(*packets->model(), int(find_matches[size_t(at)]));
        if (row < 0)
            continue;
        find_at = at;
        const QModelIndex target = packets->model()->index(row, 0);
        packets->selectionModel()->setCurrentIndex(target, QItemSelectionModel::ClearAndSelect);
        packets->scrollTo(target, QAbstractItemView::PositionAtCenter);
        label_find->setText(QStringLiteral("%1 of %2").arg(find_at + 1).arg(n));
        return;
    }
    label_find->setText(QStringLiteral("%1 matches, all hidden by the filters").arg(n));
}
