// Capture files: Open and Save, dropped files, Recent Files, the title, and the question before
// unsaved packets are cleared.
#include "mainwindow.h"

#include "capturefile.h"
#include "packetsearch.h"
#include "processio.h"
#include "dataparse.h"
#include "interface.h"
#include "ui_mainwindow.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHash>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <thread>

namespace {

const QString kZemtaFilter = QStringLiteral("usb data file (*.zemta)");
const QString kPcapFilter = QStringLiteral("pcap capture (*.pcap *.pcapng)");
const QString kPcapOnlyFilter = QStringLiteral("pcap capture (*.pcap)");
const QString kPcapngFilter = QStringLiteral("pcapng capture (*.pcapng)");
const QString kAllCapturesFilter = QStringLiteral("All captures (*.zemta *.pcap *.pcapng)");
const QString kAllFilesFilter = QStringLiteral("All files (*)");
const QString kOpenCaption = QStringLiteral("read usb data package");
const QString kSaveCaption = QStringLiteral("save usb data package");
const QString kFolderKey = QStringLiteral("files/lastFolder");
const QString kRecentKey = QStringLiteral("files/recent");
constexpr int kRecentFiles = 8;

// Every capture first, so a folder of pcap files does not look empty.
QString openFilters()
{
    return QStringList{kAllCapturesFilter, kZemtaFilter, kPcapFilter, kAllFilesFilter}.join(QStringLiteral(";;"));
}
QString saveFilters()
{
    return kZemtaFilter + QStringLiteral(";;") + kPcapOnlyFilter + QStringLiteral(";;") + kPcapngFilter;
}

// Where both file dialogs start: the folder used last, else the home folder.
QString lastFolder()
{
    const QString folder = QSettings().value(kFolderKey).toString();
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QDir::homePath();
}

// A name whose extension is not one of the capture formats gets the chosen filter's, so the
// file shows under that filter when it is opened again.
QString withExtension(const QString &path, const QString &filter)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("zemta") || suffix == QLatin1String("pcap") || suffix == QLatin1String("pcapng"))
        return path;
    if (filter == kPcapngFilter)
        return path + QStringLiteral(".pcapng");
    if (filter == kPcapOnlyFilter || filter == kPcapFilter)
        return path + QStringLiteral(".pcap");
    return path + QStringLiteral(".zemta");
}

// A file that cannot be opened is logged as "<openFailed> <path>"; any other failure with the
// reader's or writer's own message. Either way a message box says what went wrong.
void reportFileError(QWidget *parent, const QString &caption, const QString &openFailed,
                     const QString &path, const capturefile::Result &result)
{
    const bool notOpened = result.status == capturefile::Status::OpenFailed;
    if (notOpened)
        qWarning().noquote() << openFailed << path;
    else
        qWarning().noquote() << result.message;
    QMessageBox::warning(parent, caption,
                         notOpened ? openFailed + QLatin1Char(' ') + result.message : result.message);
}

} // namespace

bool MainWindow::hasUnsavedPackets() const
{
    return capture_dirty && dataParse::PackageGetSize() > 0;
}

bool MainWindow::settleUnsaved(const QString &action)
{
    if (!hasUnsavedPackets())
        return true;
    QMessageBox box(QMessageBox::Question, action,
                    QStringLiteral("The captured packets have not been saved."),
                    QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, this);
    box.setObjectName(QStringLiteral("unsavedQuestion"));
    box.setInformativeText(QStringLiteral("Save them to a file before they are cleared?"));
    box.button(QMessageBox::Save)->setText(QStringLiteral("Save"));
    box.button(QMessageBox::Discard)->setText(QStringLiteral("Discard"));
    box.button(QMessageBox::Cancel)->setText(QStringLiteral("Cancel"));
    box.setDefaultButton(QMessageBox::Save);
    box.setEscapeButton(QMessageBox::Cancel);
    switch (box.exec()) {
    case QMessageBox::Save:
        return saveCapture();
    case QMessageBox::Discard:
        return true;
    default:
        return false;
    }
}

bool MainWindow::settleRunningCapture(const QString &action)
{
    if (!capture_running)
        return true;
    QMessageBox box(QMessageBox::Question, action,
                    QStringLiteral("A capture is running. Stop it first?"),
                    QMessageBox::Ok | QMessageBox::Cancel, this);
    box.setObjectName(QStringLiteral("runningQuestion"));
    box.button(QMessageBox::Ok)->setText(QStringLiteral("Stop Trace"));
    box.setEscapeButton(QMessageBox::Cancel);
    if (box.exec() != QMessageBox::Ok)
        return false;
    return stopCaptureAndWait();
}

void MainWindow::on_action_open_triggered()
{
    if (!settleRunningCapture(kOpenCaption) || !settleUnsaved(QStringLiteral("Open")))
        return;
    const QString path = QFileDialog::getOpenFileName(nullptr, kOpenCaption, lastFolder(), openFilters());
    if (path.isEmpty()) {
        qWarning("cancle read");
        return;
    }
    readCaptureFile(path);
}

bool MainWindow::openFile(const QString &path)
{
    if (writing)
        return false;
    if (!settleRunningCapture(kOpenCaption) || !settleUnsaved(QStringLiteral("Open")))
        return false;
    return readCaptureFile(path);
}

// The read runs on a thread of its own; its end is posted back here with its number, so that
// the end of a read cancelled meanwhile is told from that of the current one.
struct MainWindow::OpenRead {
    quint64 id = 0;
    QString path;
    capturefile::ReadControl control;
    capturefile::Result result;
    std::shared_ptr<PacketStore> store;
    std::thread thread;
};

void MainWindow::setupOpen()
{
    open_cancel = new QToolButton(this);
    open_cancel->setObjectName(QStringLiteral("cancel_open"));
    open_cancel->setText(QStringLiteral("Cancel"));
    open_cancel->setToolTip(QStringLiteral("Stop reading the file; the capture shown stays"));
    open_cancel->hide();
    ui->statusbar->addPermanentWidget(open_cancel);
    connect(open_cancel, &QToolButton::clicked, this, [this] { cancelOpen(); });
    open_timer = new QTimer(this);
    open_timer->setInterval(100);
    connect(open_timer, &QTimer::timeout, this, &MainWindow::showOpenProgress);
}

bool MainWindow::isOpening() const
{
    return open_read != nullptr;
}

bool MainWindow::readCaptureFile(const QString &path)
{
    if (QFileInfo(path).isDir()) {
        qWarning().noquote() << "can not open file to read:" << path;
        QMessageBox::warning(this, kOpenCaption,
                             QStringLiteral("%1 is a folder, not a capture file.").arg(path));
        return false;
    }
    cancelOpen();
    // Read into a store of our own and swap it in only when the whole file read cleanly:
    // a bad file leaves the packets and the views as they were. The window stays usable
    // meanwhile, so a pipe whose writer stalls is waited for until the read is cancelled.
    auto read = std::make_shared<OpenRead>();
    read->id = ++open_reads;
    read->path = path;
    OpenRead *r = read.get();  // lives until its thread is joined
    read->thread = std::thread([this, r] {
        r->result = capturefile::readCapture(r->path, r->store, &r->control);
        const quint64 id = r->id;
        QMetaObject::invokeMethod(this, [this, id] { openReadFinished(id); }, Qt::QueuedConnection);
    });
    open_read = std::move(read);
    showOpenProgress();
    open_timer->start();
    return true;
}

void MainWindow::cancelOpen(bool quiet)
{
    if (!open_read)
        return;
    const std::shared_ptr<OpenRead> read = std::move(open_read);
    read->control.cancel();
    read->thread.join();
    open_timer->stop();
    open_cancel->hide();
    progress_replay->hide();
    if (!quiet)
        on_msg_rcv(QStringLiteral("Opening %1 was cancelled").arg(processio::displayName(QFileInfo(read->path).fileName())));
    emit fileOpened(false);
}

void MainWindow::showOpenProgress()
{
    if (!open_read)
        return;
    const capturefile::ReadControl &control = open_read->control;
    const QString name = processio::displayName(QFileInfo(open_read->path).fileName());
    const qint64 total = control.bytesTotal();
    if (total > 0) {
        const auto mb = [](qint64 bytes) { return QString::number(double(bytes) / (1024 * 1024), 'f', 1); };
        const qint64 done = std::min(control.bytesRead(), total);
        progress_replay->setRange(0, 1000);
        progress_replay->setValue(int(done * 1000 / total));
        progress_replay->setFormat(QStringLiteral("%1: %2 of %3 MB read").arg(name, mb(done), mb(total)));
    } else {
        // A pipe or FIFO: no end is known (a bar without a range would show no text).
        progress_replay->setRange(0, 1);
        progress_replay->setValue(0);
        progress_replay->setFormat(QStringLiteral("%1: %2 packets read").arg(name).arg(control.packetsRead()));
    }
    fitProgressText();
    progress_replay->show();
    open_cancel->show();
}

void MainWindow::openReadFinished(quint64 id)
{
    if (!open_read || open_read->id != id)
        return;  // cancelled meanwhile
    const std::shared_ptr<OpenRead> read = std::move(open_read);
    read->thread.join();
    open_timer->stop();
    open_cancel->hide();
    progress_replay->hide();
    const QString path = read->path;
    const capturefile::Result &result = read->result;
    if (!result.ok()) {
        reportFileError(this, kOpenCaption, QStringLiteral("can not open file to read:"), path, result);
        emit fileOpened(false);
        return;
    }

    const bool empty = read->store->size() == 0;
    // Packets of a stopped capture still queued belong to the old store, not to the file's:
    // the pause puts them there before the file's store takes its place.
    worker->data_proc_pause();
    dataParse::PackageReplace(std::move(read->store));
    resetCaptureState();
    dataParse::PackageSetStartTime(result.startTime);
    capture_dirty = false;
    current_file = QFileInfo(path).absoluteFilePath();
    rememberFile(current_file);
    // A capture without packets shows nothing: the rebuild below finds no packet to replay,
    // so the views are emptied here.
    if (empty)
        clearModels();
    filterProc();
    startAtTop();
    updateTitle();
    if (!result.warning.isEmpty())
        showReadWarning(path, result.warning);
    emit fileOpened(true);
}

void MainWindow::showReadWarning(const QString &path, const QString &warning)
{
    // The packets read are shown; the status line and a message say what is missing.
    const QString name = processio::displayName(QFileInfo(path).fileName());
    ui->statusbar->showMessage(QStringLiteral("%1: %2").arg(name, warning));
    auto *box = new QMessageBox(QMessageBox::Warning, kOpenCaption,
                                QStringLiteral("%1: %2").arg(processio::displayName(path), warning),
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("readWarning"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
}

void MainWindow::on_action_save_triggered()
{
    saveCapture();
}

bool MainWindow::saveCapture()
{
    QString chosenFilter;
    QString path = QFileDialog::getSaveFileName(nullptr, kSaveCaption, lastFolder(), saveFilters(), &chosenFilter);
    if (path.isEmpty()) {
        qWarning("cancel save");
        return false;
    }
    path = withExtension(path, chosenFilter);

    // What the store holds now is what the file will hold; a capture still running adds to
    // the store, and those packets stay unsaved.
    const bool running = capture_running;
    const std::shared_ptr<PacketStore> store = dataParse::PackageStore();
    // Written off this thread: the window answers meanwhile, with the progress and Cancel.
    const capturefile::Result result = writeOffThread(path, store, nullptr, capturefile::formatForName(path));
    if (result.status == capturefile::Status::Cancelled) {
        on_msg_rcv(QStringLiteral("Saving %1 was cancelled").arg(processio::displayName(QFileInfo(path).fileName())));
        return false;
    }
    if (!result.ok()) {
        reportFileError(this, kSaveCaption, QStringLiteral("can not open file to write:"), path, result);
        return false;
    }
    capture_dirty = running;
    current_file = QFileInfo(path).absoluteFilePath();
    rememberFile(current_file);
    updateTitle();
    return true;
}

// The local file a dropped URL names, byte for byte: toLocalFile() would decode its
// percent-escapes as UTF-8 and lose the bytes of a name that is not.
static QString droppedPath(const QMimeData *mime)
{
    const QList<QUrl> urls = mime->urls();
    if (urls.isEmpty() || !urls.first().isLocalFile())
        return QString();
    return QFile::decodeName(QByteArray::fromPercentEncoding(urls.first().path(QUrl::FullyEncoded).toLatin1()));
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasUrls() && !droppedPath(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent *event)
{
    const QString path = droppedPath(event->mimeData());
    if (path.isEmpty())
        return;
    event->acceptProposedAction();
    openFile(path);
}

// The file goes to the top of Recent Files, its folder becomes the dialogs' start.
void MainWindow::rememberFile(const QString &path)
{
    QSettings settings;
    settings.setValue(kFolderKey, QFileInfo(path).absolutePath());
    QStringList recent = settings.value(kRecentKey).toStringList();
    recent.removeAll(path);
    recent.prepend(path);
    while (recent.size() > kRecentFiles)
        recent.removeLast();
    settings.setValue(kRecentKey, recent);
    fillRecentMenu();
}

void MainWindow::fillRecentMenu()
{
    menu_recent->clear();
    menu_recent->setToolTipsVisible(true);
    const QStringList recent = QSettings().value(kRecentKey).toStringList();
    // A base name that two entries share would not tell them apart: those show the full path.
    QHash<QString, int> names;
    for (const QString &path : recent)
        ++names[QFileInfo(path).fileName()];
    for (int i = 0; i < recent.size(); ++i) {
        const QString path = recent[i];
        const QString name = QFileInfo(path).fileName();
        QAction *entry = menu_recent->addAction(
            QStringLiteral("&%1 %2").arg(i + 1).arg(processio::displayName(names.value(name) > 1 ? path : name)
                                               .replace(QLatin1Char('&'), QStringLiteral("&&"))));
        entry->setToolTip(path);
        entry->setStatusTip(path);
        connect(entry, &QAction::triggered, this, [this, path] { openFile(path); });
    }
    menu_recent->setEnabled(!recent.isEmpty());
}

void MainWindow::updateTitle()
{
    const QString app = QStringLiteral("Buslens  ") + QStringLiteral(BUSLENS_WEB_ADDRESS);
    const bool unsaved = hasUnsavedPackets() || (capture_running && capture_dirty);
    QString title = app;
    if (!current_file.isEmpty() || unsaved) {
        const QString name = current_file.isEmpty() ? QStringLiteral("New capture")
                                                    : processio::displayName(QFileInfo(current_file).fileName());
        title = (unsaved ? QStringLiteral("*") : QString()) + name + QStringLiteral(" - ") + app;
    }
    if (windowTitle() != title)
        setWindowTitle(title);
}

void MainWindow::showAbout()
{
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("About Buslens"),
                    QStringLiteral("<b>Buslens %1</b><p>A viewer for USB 2.0 bus traces.</p>"
                                   "<p>Licence: %2</p><p><a href=\"%3\" style=\"color: #cfe8ff\">%3</a></p>")
                        .arg(QStringLiteral(BUSLENS_VERSION), QStringLiteral(BUSLENS_LICENCE),
                             QStringLiteral(BUSLENS_WEB_ADDRESS)),
                    QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("aboutBox"));
    box.setTextFormat(Qt::RichText);
    box.setTextInteractionFlags(Qt::TextBrowserInteraction);
    box.exec();
}
