// The main window: form, palettes, filter bar, views with their models and painters, docks,
// the auto-scroll of the packet view, and Clear.
#include "mainwindow.h"

#include "capturelibrary.h"
#include "capturesession.h"

#include "customtreemodel.h"
#include "packetsearch.h"
#include "dataparse.h"
#include "filecontroller.h"
#include "filterbar.h"
#include "findbar.h"
#include "parsetabledelegate.h"
#include "styletabledelegate.h"
#include "ui_mainwindow.h"

#include <QCoreApplication>
#include <QDockWidget>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QThread>
#include <QTimer>
#include "rowtreeview.h"

namespace {

QDockWidget* sideDock(QMainWindow* window, const QString& title, Qt::DockWidgetArea area, QWidget* view)
{
    auto* dock = new QDockWidget(title, window);
    dock->setObjectName(title);
    dock->setAllowedAreas(area);
    // Docks can be moved and floated but not closed: there is no menu entry to bring one back.
    dock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    dock->setWidget(view);
    dock->setMinimumWidth(300);
    window->addDockWidget(area, dock);
    return dock;
}

}  // namespace

QString applicationStyleSheet()
{
    return QStringLiteral(
        "QCheckBox, QRadioButton, QGroupBox, QLabel, QLineEdit, QComboBox, QPushButton { color: white; }"
        "QCheckBox::indicator {    width: 15px;    height: 15px;    background-color: transparent;"
        "    border: 1px solid white;    border-radius: 3px;}"
        "QCheckBox::indicator:checked {    background-color: white;    border: 1px solid #007acc;"
        "    image: url(:/icons/icon/Tick.png);}"
        // Tips would be black on the window's dark grey.
        "QToolTip { color: white; background-color: rgb(46, 52, 54); border: 1px solid rgb(186, 189, 182); }"
        "QLineEdit {    border: 1px solid white;    border-radius: 3px;}"
        "QToolBar::separator:horizontal {    width: 1px;    margin: 0px 10px;}"
        "QMessageBox { background-color: rgb(85, 87, 83); }"
        "QPushButton { background-color: rgb(85, 87, 83); }"
        // The file dialog would keep its light background under the white labels above.
        "QFileDialog { background-color: rgb(85, 87, 83); }"
        "QFileDialog QAbstractItemView, QFileDialog QLineEdit, QFileDialog QComboBox"
        " { color: white; background-color: rgb(60, 62, 58); }");
}

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui_MainWindow)
{
    ui->setupUi(this);
    // The form connects nothing by name: with the filter widgets and the worker not created
    // yet, name matching would report every slot of theirs as unmatched.
    connect(ui->action_open, &QAction::triggered, this, &MainWindow::on_action_open_triggered);
    connect(ui->action_save, &QAction::triggered, this, &MainWindow::on_action_save_triggered);
    connect(ui->action_start, &QAction::triggered, this, &MainWindow::on_action_start_triggered);
    connect(ui->action_stop, &QAction::triggered, this, &MainWindow::on_action_stop_triggered);
    connect(ui->action_clear, &QAction::triggered, this, &MainWindow::on_action_clear_triggered);
    connect(ui->actionExit_E, &QAction::triggered, this, &QWidget::close);
    setupKeys();
    setupExport();

    menu_recent = new QMenu(QStringLiteral("Recent Files"), ui->menu_F);
    menu_recent->setObjectName(QStringLiteral("menu_recent"));
    ui->menu_F->insertMenu(ui->action_save, menu_recent);
    menu_recent->menuAction()->setObjectName(QStringLiteral("menu_recent"));
    action_about = ui->menuHelp->addAction(QStringLiteral("About Buslens"));
    action_about->setObjectName(QStringLiteral("action_about"));
    connect(action_about, &QAction::triggered, this, &MainWindow::showAbout);

    // A capture file dropped on the window opens as Open opens it.
    setAcceptDrops(true);

    setWindowTitle(QStringLiteral("Buslens  ") + QStringLiteral(BUSLENS_WEB_ADDRESS));

    label_status = new QLabel(QString(), this);
    label_status->setObjectName(QStringLiteral("label_status"));
    // One line that gives way to the progress beside it; the whole text is its tip.
    label_status->setWordWrap(false);
    label_status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    ui->statusbar->addWidget(label_status, 1);
    progress_replay = new QProgressBar(this);
    progress_replay->setObjectName(QStringLiteral("progress_replay"));
    progress_replay->setMinimumWidth(360);
    progress_replay->hide();
    ui->statusbar->addPermanentWidget(progress_replay);
    // The store, the worker, the feed and the models, before every part that shows them.
    session = new CaptureSession(this);
    files = new FileController(*this, this, ui->statusbar, progress_replay, menu_recent,
                               [this] { return session->store().current(); });
    connect(files, &FileController::fileOpened, this, &MainWindow::fileOpened);
    // A decoding pass sends its status text hundreds of thousands of times a second; setting
    // the label for each would cost more than the rows, and no one can read them.
    status_timer = new QTimer(this);
    status_timer->setInterval(40);
    status_timer->setSingleShot(true);
    connect(status_timer, &QTimer::timeout, this, [this] {
        if (!status_pending)
            return;
        status_pending = false;
        label_status->setText(pending_status);
        label_status->setToolTip(pending_status);
        status_timer->start();
    });

    setupToolBar();
    QTimer* autoScroll = setupModelViews();

    setupViews();
    setupTimeFormat();
    setupLinks();
    setupFind();
    connectWorker();
    capture = new CaptureController(*this, worker, *files, this, ui->statusbar, ui->action_start, ui->action_stop,
                                    action_follow);
    setUpDevicesDock();
    setUpTimelineDock();
    setUpAnalysis();
    setupDisplayFilter();

    autoScroll->start();
}

void MainWindow::setupToolBar()
{
    ui->menubar->setStyleSheet(
        QStringLiteral("QMenuBar {   color: #FFFFFF;}QMenuBar::item:selected {   background-color: #3498DB;}"));
    ui->menu_F->setStyleSheet(
        QStringLiteral("QMenu {   color: #FFFFFF;}QMenu::item:selected {   background-color: #3498DB;}"
                       "QMenu::item:disabled {background-color: #3498DB;}"));
    ui->menu_T->setStyleSheet(
        QStringLiteral("QMenu {   color: #FFFFFF;}QMenu::item:selected {   background-color: #3498DB;}"));
    ui->toolBar->setStyleSheet(QStringLiteral("QToolBar QToolButton:disabled {    background-color: #000000;}"));

    ui->action_stop->setEnabled(false);

    action_follow = new QAction(QStringLiteral("Follow"), this);
    action_follow->setObjectName(QStringLiteral("action_follow"));
    action_follow->setCheckable(true);
    action_follow->setChecked(true);
    ui->toolBar->insertAction(nullptr, action_follow);

    const struct {
        QAction* action;
        const char* tip;
    } tips[] = {
        {ui->action_open, "Open a capture file (.zemta, pcap, pcapng)"},
        {ui->action_save, "Save the capture to a file (.zemta, pcap, pcapng)"},
        {ui->action_start, "Start Trace: capture the bus at a chosen speed"},
        {ui->action_stop, "Stop Trace: end the capture; its packets stay"},
        {ui->action_clear, "Clear the views and the stored packets"},
        {action_follow, "Follow: keep the packet view at the newest packet while it is "
                        "scrolled to its end (End resumes it)"},
    };
    for (const auto& t : tips) {
        const QString keys = t.action->shortcut().toString(QKeySequence::NativeText);
        t.action->setToolTip(keys.isEmpty() ? QString::fromUtf8(t.tip)
                                            : QStringLiteral("%1 (%2)").arg(QString::fromUtf8(t.tip), keys));
    }

    // Filter bar, after the capture actions on the same tool bar.
    filter_bar = new FilterBar(ui->toolBar, this);
    connect(filter_bar, &FilterBar::settingsChanged, this, &MainWindow::applyFilter);
}

QTimer* MainWindow::setupModelViews()
{
    package_datamodel = &session->transfers();
    treeView_transfer = new RowTreeView;
    treeView_transfer->setObjectName(QStringLiteral("treeView_transfer"));
    treeView_transfer->setRootIsDecorated(true);
    treeView_transfer->setModel(package_datamodel);
    treeView_transfer->setItemDelegate(new StyleTableDelegate(treeView_transfer));
    treeView_transfer->setEditTriggers(QAbstractItemView::NoEditTriggers);
    treeView_transfer->setHeaderHidden(true);
    // Every row of this view is 50 px high, so its layout need not ask each row for its size.
    treeView_transfer->setUniformRowHeights(true);

    package_imagemodel = &session->packets();
    RowTreeView* packets = ui->treeView_RawData;
    packets->setRootIsDecorated(true);
    packets->setModel(package_imagemodel);
    packets->setItemDelegate(new StyleTableDelegate(packets));
    packets->setEditTriggers(QAbstractItemView::NoEditTriggers);
    packets->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    packets->setUniformRowHeights(true);
    packets->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);

    // Keeps the packet view at its newest row, at most once per tick, and only when rows
    // arrived since the last tick, so a user who scrolled up keeps the position while idle.
    // A tick that finds no new rows stops the timer, and the next rows start it again: an idle
    // window wakes for nothing.
    auto* autoScroll = new QTimer(packets);
    autoScroll->setInterval(100);
    autoScroll->setTimerType(Qt::CoarseTimer);
    autoScroll->setSingleShot(false);
    last_row_count = 0;
    connect(autoScroll, &QTimer::timeout, packets, [this, packets, autoScroll] {
        updateTitle();
        if (package_imagemodel->rowCount(QModelIndex()) == last_row_count) {
            autoScroll->stop();
            return;
        }
        if (action_follow->isChecked())
            packets->scrollToBottom();
        last_row_count = package_imagemodel->rowCount(QModelIndex());
    });
    connect(package_imagemodel, &QAbstractItemModel::rowsInserted, autoScroll, [autoScroll] {
        if (!autoScroll->isActive())
            autoScroll->start();
    });
    // Following is the state of the scroll bar: at its end the view follows, anywhere else it
    // stays. Rows arriving move the end but not the position, so they change nothing here.
    QScrollBar* scroll = packets->verticalScrollBar();
    packets->installEventFilter(this);
    connect(scroll, &QScrollBar::valueChanged, this, [this, scroll](int value) {
        if (scroll->maximum() > 0)
            action_follow->setChecked(value == scroll->maximum());
    });
    connect(action_follow, &QAction::triggered, this, [packets](bool on) {
        if (on)
            packets->scrollToBottom();
    });
    connect(package_imagemodel, &QAbstractItemModel::rowsInserted, this,
            [this, packets](const QModelIndex& insertedUnder) {
                if (insertedUnder.isValid())
                    return;
                if (!select_first_pending) {
                    reselectAfterFilter();
                    return;
                }
                select_first_pending = false;
                packets->setCurrentIndex(package_imagemodel->index(0, 0));
                packets->scrollToTop();
            });

    package_parsemodel = &session->parse();
    treeView_parse = new RowTreeView;
    treeView_parse->setObjectName(QStringLiteral("treeView_parse"));
    treeView_parse->setRootIsDecorated(true);
    treeView_parse->setModel(package_parsemodel);
    treeView_parse->setItemDelegate(new parseTableDelegate(treeView_parse));
    treeView_parse->setEditTriggers(QAbstractItemView::NoEditTriggers);
    treeView_parse->setHeaderHidden(true);

    dock_transfer = sideDock(this, QStringLiteral("dock_transfer"), Qt::LeftDockWidgetArea, treeView_transfer);
    dock_parse = sideDock(this, QStringLiteral("dock_parse"), Qt::RightDockWidgetArea, treeView_parse);
    return autoScroll;
}

MainWindow::~MainWindow()
{
    // A file still being read is given up; its thread ends before the window does.
    files->cancelOpen(true);
    // A search still running stops before the window's models go.
    delete find_bar;
    // The library's end of a capture no longer reaches the capture controller.
    setCaptureEndHandler({});
    // A capture library call that never answered still runs with the worker: the session is
    // then left to it rather than freed under it.
    if (capture && capture->libraryCallPending())
        session->setParent(nullptr);
    delete ui;
}

void MainWindow::clearModels()
{
    // Rows still on their way belong to what is cleared.
    session->clearViews();
    last_row_count = 0;
}

void MainWindow::on_action_clear_triggered()
{
    if (!files->settleUnsaved(QStringLiteral("Clear")))
        return;
    // A rebuild under way stops with the store it rebuilt from.
    progress_replay->hide();
    clearCapture();
    // A file being read would replace what Clear leaves; its status says it was cancelled.
    files->cancelOpen();
}

void MainWindow::clearCapture()
{
    clearModels();
    // A new empty store takes the old one's place; a capture running meanwhile appends to it.
    session->store().clear();
    files->setUnsaved(capture->running());
    // A search over the store just replaced has nothing left to find.
    find_bar->cancel();
    files->forgetFile();
    select_first_pending = false;
    resetCaptureState();
    updateTitle();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // End always goes to the newest packet, also before any row was chosen (the view alone
    // would go to the first row then), and so the view follows again.
    if (watched == ui->treeView_RawData && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const int rows = package_imagemodel->rowCount();
        if (key->key() == Qt::Key_End && key->modifiers() == Qt::NoModifier && rows > 0) {
            ui->treeView_RawData->setCurrentIndex(package_imagemodel->index(rows - 1, 0));
            ui->treeView_RawData->scrollToBottom();
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::startAtTop()
{
    action_follow->setChecked(false);
    select_first_pending = true;
    ui->treeView_RawData->scrollToTop();
}
