// The main window: packet view, docked transfers and parse views, tool bar with the filter bar.
#pragma once

#include "capturecontroller.h"
#include "filecontroller.h"
#include "timeformat.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

class BusAnalysisRunner;
class MappedFileGuard;
class ProblemsDock;
class SelectionHistory;
class StatisticsWindow;
class QCheckBox;
class QCloseEvent;
class DevicesDock;
class DisplayFilterBar;
class FindBar;
class FilterBar;
struct FilterSettings;
class TimelineDock;
class QDragEnterEvent;
class QDropEvent;
class QMenu;
class QModelIndex;
class QProgressBar;
class QToolBar;
class QToolButton;
class PacketDetails;
class PacketStore;
class QThread;
namespace capturefile {
struct Result;
enum class Format;
}  // namespace capturefile
namespace packetsearch {
struct Progress;
}
class QDockWidget;
class QLabel;
class QProgressBar;
class QLineEdit;
class QMessageBox;
class QTimer;
class RowTreeView;
class Ui_MainWindow;
class interface;
class CustomTreeModel;
class RowFeed;
class CaptureSession;

class MainWindow : public QMainWindow, private FileHost, private CaptureHost
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // The store, the worker, the feed and the three models this window shows.
    CaptureSession& captureSession() const { return *session; }
    interface* captureWorker() const { return worker; }

    // Ends a running capture; the capture callback calls it when the library reports the end.
    void stop_trace();
    // Rebuilds every view from the stored packets under the filter bar's settings.
    void filterProc();
    void closeEvent(QCloseEvent* event) override;

    // Opens a capture file as Open does after its dialog: a running capture and unsaved
    // packets are settled first; the file is then read off this thread, and shown once it read
    // completely. A bad file is reported and changes nothing. Returns whether the reading
    // started; fileOpened() says how it ended.
    bool openFile(const QString& path);
    // Whether a file is being read for Open.
    bool isOpening() const;
    // Whether the store holds captured packets that no file holds yet.
    bool hasUnsavedPackets() const;

    // Selects the packet at a 0-based store position in the packet view (or the next one the
    // filters show); false when no shown packet is at or after it.
    bool selectPacket(int position);
    // Starts a live capture from a pcap or pcapng stream (buslens -i): a FIFO, standard input
    // ("-") or a file still being written (followed as it grows until Stop). Unsaved packets
    // are settled first. False when a capture runs or the question was cancelled.
    bool startLiveInput(const QString& path);
    // While a stream or an extcap program delivers the capture.
    bool liveSourceRunning() const;
    // The FIFO of the extcap capture under way (empty when none).
    QString liveFifoPath() const;

    // The text Copy puts on the clipboard for the selected items of view.
    static QString copiedText(const RowTreeView* view);

signals:
    // An Open's reading ended: with the file shown, or refused or cancelled (nothing changed).
    void fileOpened(bool opened);

public slots:
    void on_action_clear_triggered();
    void on_action_open_triggered();
    void on_action_save_triggered();
    void on_action_start_triggered();
    void on_action_stop_triggered();
    void on_msg_rcv(QString msg);
    // Shows how far the views' rebuild from the store has come; hidden once they are complete.
    void showReplayProgress(quint32 done, quint32 total);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // What the file controller asks of the window (mainwindow_files.cpp).
    bool settleRunningCapture(const QString& action) override;
    bool captureRunning() const override { return capture && capture->running(); }
    bool writingFile() const override { return writing; }
    capturefile::Result writeStore(const QString& path, const std::shared_ptr<PacketStore>& store,
                                   capturefile::Format format) override;
    void showCapture(std::shared_ptr<PacketStore> store, uint64_t startTime) override;
    void showStatus(const QString& text) override { on_msg_rcv(text); }
    void updateTitle() override;
    // What the capture controller asks of the window (mainwindow_capture.cpp).
    void clearForCapture() override;
    uint64_t captureBytesHeld() const override;
    // The menus' looks, Follow, the tool tips of the tool bar and the filter bar.
    void setupToolBar();
    // The capture session, the three views on its models, the packet view's auto-scroll
    // (returned, not yet started) and the side docks.
    QTimer* setupModelViews();
    // Clear's steps without its question.
    void clearCapture();
    // The packet view stops following, shows its top, and selects the first packet to come.
    void startAtTop();
    void showAbout();
    // Everything derived from the shown capture, emptied when it is replaced; a filter change
    // re-checks it (mainwindow_state.cpp).
    void resetCaptureState();
    void filterChanging();
    void reselectAfterFilter();
    void forgetFindResults();
    void forgetHistory();
    // The status bar's progress grows to show its whole text.
    void fitProgressText() override;
    // Store position of the packet to select again once a rebuild shows it; -1: none.
    int reselect_packet = -1;
    // Save's and Export's writing off this thread, with progress and Cancel; positions null:
    // every packet of store (mainwindow_export.cpp).
    void setupExport();
    void exportPackets();
    QString exportFolder() const;
    capturefile::Result writeOffThread(const QString& path, const std::shared_ptr<PacketStore>& store,
                                       const std::vector<uint32_t>* positions, capturefile::Format format);
    QAction* action_export = nullptr;
    QToolButton* write_cancel = nullptr;
    bool writing = false;
    // Links from a packet to its transaction, transfer and request; stepping along an endpoint
    // and to the next error (mainwindow_links.cpp).
    void setupLinks();
    void linkFromPacket(int position);
    // The store position of the packet view's current packet; -1: none.
    int currentPacket() const;
    void goToTransaction();
    void nextOnEndpoint();
    void previousOnEndpoint();
    void stepOnEndpoint(int step);
    void nextError();
    QAction* action_to_transaction = nullptr;
    QAction* action_next_on_endpoint = nullptr;
    QAction* action_previous_on_endpoint = nullptr;
    QAction* action_next_error = nullptr;
    // View > Time Display Format (mainwindow_time.cpp).
    void setupTimeFormat();
    void setTimeFormat(timeformat::Format format);
    QMenu* menu_view = nullptr;
    timeformat::Format time_format = timeformat::Format::Automatic;
    // Menu mnemonics, F10, Ctrl+Q, and the looks of tips and boxes (mainwindow_keys.cpp).
    void setupKeys();

    // The details dock, the links between the views, Back and Forward, Copy, the context menu
    // and Go to (mainwindow_views.cpp).
    void setupViews();
    void selectionMade(RowTreeView* view, const QModelIndex& index);
    // Selects a place Back or Forward came to.
    void goToPlace(QWidget* view, const QModelIndex& index);
    // The packet view's first top-level row whose packet is at or after a store position.
    int firstRowAtOrAfter(int position) const;
    void copySelection();
    void showViewMenu(RowTreeView* view, const QPoint& at);
    void goToPacket();
    // The find bar (findbar.*), below the tool bar.
    void setupFind();
    // The packet view's top-level row of a store position; -1 when the view does not show it.
    int rowOfPacket(int position) const;

    // Creates the capture worker and connects its signals to the models and the status line.
    void connectWorker();
    // Adds the Devices dock below the transfers view and connects it (mainwindow_devices.cpp).
    void setUpDevicesDock();
    // Adds the Timeline dock at the bottom and links it with the packet view (mainwindow_timeline.cpp).
    void setUpTimelineDock();
    // The Statistics menu, its window and the Problems dock (mainwindow_analysis.cpp).
    void setUpAnalysis();
    // The display filter bar above the packet view (mainwindow_displayfilter.cpp).
    void setupDisplayFilter();
    // Rebuilds every view from the stored packets under settings (mainwindow_filter.cpp).
    void applyFilter(const FilterSettings& settings);
    // Empties the three models and shows the packet and transfers headers again.
    void clearModels();

    Ui_MainWindow* ui;
    FilterBar* filter_bar = nullptr;
    QLabel* label_status;
    QProgressBar* progress_replay = nullptr;
    QDockWidget* dock_transfer;
    RowTreeView* treeView_transfer;
    QDockWidget* dock_parse;
    RowTreeView* treeView_parse;
    DevicesDock* dock_devices = nullptr;
    TimelineDock* dock_timeline = nullptr;
    BusAnalysisRunner* analysis_runner = nullptr;
    ProblemsDock* dock_problems = nullptr;
    StatisticsWindow* statistics_window = nullptr;
    QMenu* menu_statistics = nullptr;
    QAction* action_statistics = nullptr;
    DisplayFilterBar* display_filter = nullptr;
    // The store, the worker, the feed and the three models (children of this window).
    CaptureSession* session = nullptr;
    interface* worker = nullptr;
    CustomTreeModel* package_imagemodel = nullptr;  // "Package View", the central view
    CustomTreeModel* package_datamodel = nullptr;   // "Transfers View", the left dock
    CustomTreeModel* package_parsemodel = nullptr;  // "Parse View", the right dock
    // Hands the worker's row batches to the three models.
    RowFeed* row_feed = nullptr;
    // Top-level row count of the packet model at the last auto-scroll.
    int last_row_count = 0;
    // The status line shows a text at once, then at most one text per tick of this timer,
    // always ending on the latest one (on_msg_rcv).
    QTimer* status_timer = nullptr;
    QString pending_status;
    bool status_pending = false;

    // Open, Save, Recent Files, the file shown and whether it is saved (filecontroller.*).
    FileController* files = nullptr;
    // Start and Stop Trace, live sources, the memory limit (capturecontroller.*).
    CaptureController* capture = nullptr;
    // Closes the capture once the file its packets are mapped from is cut short or changed.
    MappedFileGuard* file_guard = nullptr;
    QMenu* menu_recent = nullptr;
    QAction* action_about = nullptr;
    // Checked while the packet view follows new packets.
    QAction* action_follow = nullptr;
    bool select_first_pending = false;

    PacketDetails* details = nullptr;
    QDockWidget* dock_details = nullptr;
    SelectionHistory* history = nullptr;
    bool navigating = false;
    QAction* action_copy = nullptr;
    QAction* action_goto = nullptr;
    QMenu* view_menu = nullptr;

    FindBar* find_bar = nullptr;
};

// The application-wide style sheet of the dark theme, set by the program entry after the window
// is shown.
QString applicationStyleSheet();
