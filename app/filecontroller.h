// Capture files for the window: Open (read on a thread of its own behind the status bar's
// progress and Cancel), Save, Recent Files, the file shown and whether its packets are saved,
// and the question before unsaved packets are cleared.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class BackgroundTask;
class PacketStore;
class QMenu;
class QMimeData;
class QProgressBar;
class QStatusBar;
class QTimer;
class QToolButton;
class QWidget;
namespace capturefile {
struct Result;
enum class Format;
}  // namespace capturefile

// What the file controller needs of the window it serves.
class FileHost
{
public:
    virtual ~FileHost() = default;
    // Asks to stop a running capture before action; true when none runs any more.
    virtual bool settleRunningCapture(const QString& action) = 0;
    virtual bool captureRunning() const = 0;
    // Whether Save or Export is writing a file (nothing may replace the capture meanwhile).
    virtual bool writingFile() const = 0;
    // Writes every packet of store into path off the GUI thread, behind progress and Cancel.
    virtual capturefile::Result writeStore(const QString& path, const std::shared_ptr<PacketStore>& store,
                                           capturefile::Format format) = 0;
    // Puts a file's packets in place of the capture shown and rebuilds the views from them.
    virtual void showCapture(std::shared_ptr<PacketStore> store, uint64_t startTime) = 0;
    // A text for the status line.
    virtual void showStatus(const QString& text) = 0;
    // The status bar's progress changed its text.
    virtual void fitProgressText() = 0;
    // The file shown or its saved state changed.
    virtual void updateTitle() = 0;
};

class FileController : public QObject
{
    Q_OBJECT

public:
    using StoreSource = std::function<std::shared_ptr<PacketStore>()>;

    // Dialogs and messages go over window; the read's progress shows in progress with a Cancel
    // added to status; recent is filled with Recent Files. store: the capture shown.
    FileController(FileHost& host, QWidget* window, QStatusBar* status, QProgressBar* progress, QMenu* recent,
                   StoreSource store);
    ~FileController() override;

    // Open: a running capture and unsaved packets are settled, then the chosen file is read.
    void open();
    // Opens path as Open does after its dialog. Returns whether the reading started.
    bool openFile(const QString& path);
    // Save's dialog and writing; true when the packets went into a file.
    bool save();
    // The one question before packets that no file holds are cleared: "Save", "Discard" or
    // "Cancel", in a box titled after the action. True when the action may go on.
    bool settleUnsaved(const QString& action);
    // Stops the read under way, if any, and waits for its thread; the capture shown stays.
    // With a status text saying so unless quiet.
    void cancelOpen(bool quiet = false);
    bool isOpening() const { return read != nullptr; }

    // Whether the store holds captured packets that no file holds yet.
    bool hasUnsavedPackets() const;
    // Packets arrived from a capture since the last save, open or clear.
    bool unsaved() const { return dirty; }
    void setUnsaved(bool on) { dirty = on; }
    // The file the capture shown was opened from or saved to last; empty when none.
    const QString& currentFile() const { return current; }
    // The capture shown is no file's any more (Clear, a new capture).
    void forgetFile() { current.clear(); }
    // The window's title: app alone, or the file's name (or "New capture"), "*" when unsaved.
    QString title(const QString& app) const;

    // The local file a dropped URL names; empty when it names none.
    static QString droppedPath(const QMimeData* mime);

signals:
    // An Open's reading ended: with the file shown, or refused or cancelled (nothing changed).
    void fileOpened(bool opened);

private:
    struct OpenRead;
    bool readCaptureFile(const QString& path);
    void readFinished();
    void showOpenProgress();
    void showReadWarning(const QString& path, const QString& warning);
    void rememberFile(const QString& path);
    void fillRecentMenu();

    FileHost& host;
    QWidget* window;
    QStatusBar* status;
    QProgressBar* progress;
    QMenu* recentMenu;
    StoreSource store;
    // The read of an Open under way, its progress timer and the status bar's Cancel for it.
    std::shared_ptr<OpenRead> read;
    BackgroundTask* reader = nullptr;  // runs the read off the window's thread
    QTimer* timer = nullptr;
    QToolButton* cancel = nullptr;
    QString current;
    bool dirty = false;
};
