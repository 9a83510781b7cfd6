// The find bar: text or hex bytes over the packet view's cells and the transfers and parse
// views' lines, searched off the window's thread, with progress, a count of matches, Cancel,
// and stepping between the matches.
#pragma once

#include <QToolBar>

#include <functional>
#include <memory>
#include <vector>

class BackgroundTask;
class PacketStore;
class QAbstractItemModel;
class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QTimer;
class RowTreeView;
namespace packetsearch {
struct Progress;
}

class FindBar : public QToolBar
{
    Q_OBJECT

public:
    // The store the packet view shows, asked afresh for every search.
    using StoreSource = std::function<std::shared_ptr<PacketStore>()>;

    // Searches the packets of store and the lines of the transfers and parse models; a match
    // is selected in packets (whose model is the packet view's).
    FindBar(RowTreeView* packets, QAbstractItemModel* transfers, QAbstractItemModel* parse, StoreSource store,
            QWidget* parent);
    ~FindBar() override;

    // Ctrl+F: shows the bar with the field's text selected. Not in any menu yet.
    QAction* findAction() const { return action_find; }
    // Starts a search, or steps to the next match (direction 1) or the one before (-1).
    void startFind(int direction);
    // A filter change or a new capture: the matches are forgotten and a search running stops.
    void forgetResults();
    // The capture was replaced: as forgetResults, and the store searched last is let go.
    void captureReplaced();
    // Stops a search running (its result is then dropped).
    void cancel();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setupWidgets();
    void findFinished();
    void pickFirstMatch();
    void showSearching(bool on);
    void stepFind(int direction);

    RowTreeView* packets;
    QAbstractItemModel* transfers;
    QAbstractItemModel* parse;
    StoreSource storeSource;

    QLineEdit* le_find = nullptr;
    QLabel* label_find = nullptr;
    QProgressBar* find_progress = nullptr;
    QCheckBox* cb_match_case = nullptr;
    QAction* action_find = nullptr;
    QAction* action_find_cancel = nullptr;
    // Polls the running search's progress.
    QTimer* find_timer = nullptr;

    // The search: its needle, the store it searched, the matching store positions, and the
    // match shown.
    QString find_needle;
    bool find_match_case = false;
    int find_direction = 1;
    bool find_done = false;
    std::shared_ptr<PacketStore> find_store;
    uint32_t find_count = 0;
    std::vector<uint32_t> find_matches;
    int find_at = -1;
    std::shared_ptr<packetsearch::Progress> find_progress_state;
    // The search running off the window's thread, and what it fills.
    BackgroundTask* find_task = nullptr;
    std::shared_ptr<std::vector<uint32_t>> find_running_found;
};
