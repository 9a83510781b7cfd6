// Capture files: Open read on a thread of its own, Save, Recent Files, the file shown and the
// question before unsaved packets are cleared.
#include "filecontroller.h"

#include "backgroundtask.h"
#include "captureformats.h"
#include "packetstore.h"
#include "processio.h"

#include <QDebug>
#include <QDir>
#include <QFile>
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

namespace {

const QString kOpenCaption = QStringLiteral("read usb data package");
const QString kSaveCaption = QStringLiteral("save usb data package");
const QString kFolderKey = QStringLiteral("files/lastFolder");
const QString kRecentKey = QStringLiteral("files/recent");
constexpr int kRecentFiles = 8;

// The format table's filters; Open lists every capture first, so a folder of pcap files does
// not look empty.
QString openFilters()
{
    return capturefile::openFilters().join(QStringLiteral(";;"));
}
QString saveFilters()
{
    return capturefile::saveFilters().join(QStringLiteral(";;"));
}

// Where both file dialogs start: the folder used last, else the home folder.
QString lastFolder()
{
    const QString folder = QSettings().value(kFolderKey).toString();
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QDir::homePath();
}

// A file that cannot be opened is logged as "<openFailed> <path>"; any other failure with the
// reader's or writer's own message. Either way a message box says what went wrong.
void reportFileError(QWidget* parent, const QString& caption, const QString& openFailed, const QString& path,
                     const capturefile::Result& result)
{
    const bool notOpened = result.status == capturefile::Status::OpenFailed;
    if (notOpened)
        qWarning().noquote() << openFailed << path;
    else
        qWarning().noquote() << result.message;
    QMessageBox::warning(parent, caption, notOpened ? openFailed + QLatin1Char(' ') + result.message : result.message);
}

}  // namespace

// What the read, on a thread of its own, shares with the window's thread: the path, its
// progress and Cancel while it runs, its result and store once its end is told.
struct FileController::OpenRead {
    QString path;
    capturefile::ReadControl control;
    capturefile::Result result;
    std::shared_ptr<PacketStore> store;
};

FileController::FileController(FileHost& fileHost, QWidget* parentWindow, QStatusBar* statusBar,
                               QProgressBar* progressBar, QMenu* recent, StoreSource storeSource)
    : QObject(parentWindow), host(fileHost), window(parentWindow), status(statusBar), progress(progressBar),
      recentMenu(recent), store(std::move(storeSource))
{
    setObjectName(QStringLiteral("fileController"));
    reader = new BackgroundTask(this);
    connect(reader, &BackgroundTask::finished, this, &FileController::readFinished);
    cancel = new QToolButton(window);
    cancel->setObjectName(QStringLiteral("cancel_open"));
    cancel->setText(QStringLiteral("Cancel"));
    cancel->setToolTip(QStringLiteral("Stop reading the file; the capture shown stays"));
    cancel->hide();
    status->addPermanentWidget(cancel);
    connect(cancel, &QToolButton::clicked, this, [this] { cancelOpen(); });
    timer = new QTimer(this);
    timer->setInterval(100);
    connect(timer, &QTimer::timeout, this, &FileController::showOpenProgress);
    fillRecentMenu();
}

FileController::~FileController()
{
    // A file still being read is given up; its thread ends before the controller does.
    if (read) {
        read->control.cancel();
        reader->wait();
    }
}

bool FileController::hasUnsavedPackets() const
{
    return dirty && store()->size() > 0;
}

bool FileController::settleUnsaved(const QString& action)
{
    if (!hasUnsavedPackets())
        return true;
    QMessageBox box(QMessageBox::Question, action, QStringLiteral("The captured packets have not been saved."),
                    QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, window);
    box.setObjectName(QStringLiteral("unsavedQuestion"));
    box.setInformativeText(QStringLiteral("Save them to a file before they are cleared?"));
    box.button(QMessageBox::Save)->setText(QStringLiteral("Save"));
    box.button(QMessageBox::Discard)->setText(QStringLiteral("Discard"));
    box.button(QMessageBox::Cancel)->setText(QStringLiteral("Cancel"));
    box.setDefaultButton(QMessageBox::Save);
    box.setEscapeButton(QMessageBox::Cancel);
    switch (box.exec()) {
    case QMessageBox::Save: return save();
    case QMessageBox::Discard: return true;
    default: return false;
    }
}

void FileController::open()
{
    if (!host.settleRunningCapture(kOpenCaption) || !settleUnsaved(QStringLiteral("Open")))
        return;
    const QString path = QFileDialog::getOpenFileName(nullptr, kOpenCaption, lastFolder(), openFilters());
    if (path.isEmpty()) {
        qWarning("cancle read");
        return;
    }
    readCaptureFile(path);
}

bool FileController::openFile(const QString& path)
{
    if (host.writingFile())
        return false;
    if (!host.settleRunningCapture(kOpenCaption) || !settleUnsaved(QStringLiteral("Open")))
        return false;
    return readCaptureFile(path);
}

bool FileController::readCaptureFile(const QString& path)
{
    if (QFileInfo(path).isDir()) {
        qWarning().noquote() << "can not open file to read:" << path;
        QMessageBox::warning(window, kOpenCaption, QStringLiteral("%1 is a folder, not a capture file.").arg(path));
        return false;
    }
    cancelOpen();
    // Read into a store of our own and swap it in only when the whole file read cleanly:
    // a bad file leaves the packets and the views as they were. The window stays usable
    // meanwhile, so a pipe whose writer stalls is waited for until the read is cancelled.
    auto next = std::make_shared<OpenRead>();
    next->path = path;
    read = next;
    reader->run([next] { next->result = capturefile::readCapture(next->path, next->store, &next->control); });
    showOpenProgress();
    timer->start();
    return true;
}

void FileController::cancelOpen(bool quiet)
{
    if (!read)
        return;
    const std::shared_ptr<OpenRead> gone = std::move(read);
    gone->control.cancel();
    reader->wait();  // its end is taken here, never told
    timer->stop();
    cancel->hide();
    progress->hide();
    if (!quiet)
        host.showStatus(
            QStringLiteral("Opening %1 was cancelled").arg(processio::displayName(QFileInfo(gone->path).fileName())));
    emit fileOpened(false);
}

void FileController::showOpenProgress()
{
    if (!read)
        return;
    const capturefile::ReadControl& control = read->control;
    const QString name = processio::displayName(QFileInfo(read->path).fileName());
    const qint64 total = control.bytesTotal();
    if (total > 0) {
        const auto mb = [](qint64 bytes) { return QString::number(double(bytes) / (1024 * 1024), 'f', 1); };
        const qint64 done = std::min(control.bytesRead(), total);
        progress->setRange(0, 1000);
        progress->setValue(int(done * 1000 / total));
        progress->setFormat(QStringLiteral("%1: %2 of %3 MB read").arg(name, mb(done), mb(total)));
    } else {
        // A pipe or FIFO: no end is known (a bar without a range would show no text).
        progress->setRange(0, 1);
        progress->setValue(0);
        progress->setFormat(QStringLiteral("%1: %2 packets read").arg(name).arg(control.packetsRead()));
    }
    host.fitProgressText();
    progress->show();
    cancel->show();
}

void FileController::readFinished()
{
    if (!read)
        return;
    const std::shared_ptr<OpenRead> done = std::move(read);
    timer->stop();
    cancel->hide();
    progress->hide();
    const QString path = done->path;
    const capturefile::Result& result = done->result;
    if (!result.ok()) {
        reportFileError(window, kOpenCaption, QStringLiteral("can not open file to read:"), path, result);
        emit fileOpened(false);
        return;
    }

    dirty = false;
    current = QFileInfo(path).absoluteFilePath();
    rememberFile(current);
    host.showCapture(std::move(done->store), result.startTime);
    host.updateTitle();
    if (!result.warning.isEmpty())
        showReadWarning(path, result.warning);
    emit fileOpened(true);
}

void FileController::showReadWarning(const QString& path, const QString& warning)
{
    // The packets read are shown; the status line and a message say what is missing.
    const QString name = processio::displayName(QFileInfo(path).fileName());
    status->showMessage(QStringLiteral("%1: %2").arg(name, warning));
    auto* box =
        new QMessageBox(QMessageBox::Warning, kOpenCaption,
                        QStringLiteral("%1: %2").arg(processio::displayName(path), warning), QMessageBox::Ok, window);
    box->setObjectName(QStringLiteral("readWarning"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
}

bool FileController::save()
{
    QString chosenFilter;
    QString path = QFileDialog::getSaveFileName(nullptr, kSaveCaption, lastFolder(), saveFilters(), &chosenFilter);
    if (path.isEmpty()) {
        qWarning("cancel save");
        return false;
    }
    // A name without a capture format's extension gets the chosen filter's, so the file shows
    // under that filter when it is opened again.
    path = capturefile::withExtension(path, chosenFilter);

    // What the store holds now is what the file will hold; a capture still running adds to
    // the store, and those packets stay unsaved.
    const bool running = host.captureRunning();
    // Written off this thread: the window answers meanwhile, with the progress and Cancel.
    const capturefile::Result result = host.writeStore(path, store(), capturefile::formatForName(path));
    if (result.status == capturefile::Status::Cancelled) {
        host.showStatus(
            QStringLiteral("Saving %1 was cancelled").arg(processio::displayName(QFileInfo(path).fileName())));
        return false;
    }
    if (!result.ok()) {
        reportFileError(window, kSaveCaption, QStringLiteral("can not open file to write:"), path, result);
        return false;
    }
    dirty = running;
    current = QFileInfo(path).absoluteFilePath();
    rememberFile(current);
    host.updateTitle();
    return true;
}

// The local file a dropped URL names, byte for byte: toLocalFile() would decode its
// percent-escapes as UTF-8 and lose the bytes of a name that is not.
QString FileController::droppedPath(const QMimeData* mime)
{
    const QList<QUrl> urls = mime->urls();
    if (urls.isEmpty() || !urls.first().isLocalFile())
        return QString();
    return QFile::decodeName(QByteArray::fromPercentEncoding(urls.first().path(QUrl::FullyEncoded).toLatin1()));
}

// The file goes to the top of Recent Files, its folder becomes the dialogs' start.
void FileController::rememberFile(const QString& path)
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

void FileController::fillRecentMenu()
{
    recentMenu->clear();
    recentMenu->setToolTipsVisible(true);
    const QStringList recent = QSettings().value(kRecentKey).toStringList();
    // A base name that two entries share would not tell them apart: those show the full path.
    QHash<QString, int> names;
    for (const QString& path : recent)
        ++names[QFileInfo(path).fileName()];
    for (int i = 0; i < recent.size(); ++i) {
        const QString& path = recent[i];
        const QString name = QFileInfo(path).fileName();
        QAction* entry = recentMenu->addAction(
            QStringLiteral("&%1 %2").arg(i + 1).arg(processio::displayName(names.value(name) > 1 ? path : name)
                                                        .replace(QLatin1Char('&'), QStringLiteral("&&"))));
        entry->setToolTip(path);
        entry->setStatusTip(path);
        connect(entry, &QAction::triggered, this, [this, path] { openFile(path); });
    }
    recentMenu->setEnabled(!recent.isEmpty());
}

QString FileController::title(const QString& app) const
{
    const bool unsaved = hasUnsavedPackets() || (host.captureRunning() && dirty);
    if (current.isEmpty() && !unsaved)
        return app;
    const QString name =
        current.isEmpty() ? QStringLiteral("New capture") : processio::displayName(QFileInfo(current).fileName());
    return (unsaved ? QStringLiteral("*") : QString()) + name + QStringLiteral(" - ") + app;
}
