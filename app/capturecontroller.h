// Capturing for the window: Start and Stop Trace, the capture library's open and close off the
// GUI thread, live sources (a pcap stream, an extcap program), the capture memory limit, and the
// end of a capture when the window closes.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>

class ExtcapCapture;
class FileController;
class LibraryCalls;
class QAction;
class QStatusBar;
class QTimer;
class QWidget;
class StreamCapture;
class interface;

// What the capture controller needs of the window it serves.
class CaptureHost
{
public:
    virtual ~CaptureHost() = default;
    // Before a capture starts: the capture shown is cleared and the decoder starts afresh.
    virtual void clearForCapture() = 0;
    // What the capture holds: the store, the decoder's held-back data and the views' arrays.
    virtual uint64_t captureBytesHeld() const = 0;
    // The running state or the file's saved state changed.
    virtual void updateTitle() = 0;
};

class CaptureController : public QObject
{
    Q_OBJECT

public:
    // start and stop are Start and Stop Trace, follow the packet view's Follow; messages go
    // over window and its status bar status; files settles unsaved packets and an Open.
    CaptureController(CaptureHost& host, interface* worker, FileController& files, QWidget* window, QStatusBar* status,
                      QAction* start, QAction* stop, QAction* follow);

    // Whether a capture runs, as far as the other actions go.
    bool running() const { return capture_running; }
    // Start Trace: unsaved packets are settled, the speed or source is chosen in the dialog.
    void start();
    // Starts a live capture from a pcap or pcapng stream (see MainWindow::startLiveInput).
    bool startLiveInput(const QString& path);
    // While a stream or an extcap program delivers the capture.
    bool liveSourceRunning() const;
    // The FIFO of the extcap capture under way (empty when none).
    QString liveFifoPath() const;
    // A capture library call is out and has not answered (it may never).
    bool libraryCallPending() const;
    // Stop Trace from any thread, also from inside the capture library's callback.
    void stopFromLibrary();
    // Asks to stop a running capture before the action; true when none runs any more.
    bool settleRunning(const QString& action);
    // Stop Trace for an action that then replaces the store: waits, at most the library's
    // answer time, until the library has stopped delivering. False when it did not answer.
    bool stopAndWait();
    // For closing the window: takes no more packets, closes the library (waiting at most its
    // answer time, not at all when it already does not answer), stops a live source and ends
    // the worker, keeping the packets it had queued.
    void endForClose();

public slots:
    // Stop Trace: the capture ends, its packets stay.
    void stop();

private:
    // What every capture start does before its source is opened: a file being read is
    // cancelled, the old capture cleared, the memory limit's timer started.
    void prepareCapture();
    // A message that leaves the window in use (not modal), deleted when closed; the name lets
    // tests find it.
    QMessageBox* showNews(QMessageBox::Icon icon, const QString& title, const QString& text, const QString& name);
    void startExtcapSource(const QString& program, const QStringList& arguments);
    void liveSourceStarted();
    // No live source runs any more (it ended or could not start): the actions go back to Idle.
    void liveSourceOver();
    void stopLiveSource();
    // Stops the live source and waits (handling events) until it has ended; false if not.
    bool stopLiveSourceAndWait();
    void liveSourceEnded();
    // The capture library's open or close, made off this thread (libraryCalls).
    void callLibrary(bool open);
    void libraryAnswered(const QString& result);
    void libraryNotAnswering();
    void setActions(bool startOn, bool stopOn);
    // Memory the capture takes: what it holds, or the resident memory gained since it started.
    uint64_t captureMemory() const;
    // Stops the capture once it takes the capture memory limit (capturelimit.h).
    void checkCaptureMemory();
    // Says how many packets the capture stopped at the limit kept.
    void reportLimitStop();

    CaptureHost& host;
    interface* worker;
    FileController& files;
    QWidget* window;
    QStatusBar* status;
    QAction* action_start;
    QAction* action_stop;
    QAction* action_follow;

    bool capture_running = false;
    LibraryCalls* libraryCalls = nullptr;
    enum class LibraryCall { None, Open, Close };
    LibraryCall library_call = LibraryCall::None;  // the call out, if any
    // Where the running capture comes from when not from the capture library.
    enum class LiveSource { None, Stream, Extcap };
    LiveSource live_source = LiveSource::None;
    StreamCapture* stream_source = nullptr;
    ExtcapCapture* extcap_source = nullptr;
    QString live_name;         // the stream's or the program's name, for the status line
    bool stop_wanted = false;  // Stop came while the open was out: close once it answers
    bool closing = false;      // the window is being closed: answers change nothing more
    QPointer<QMessageBox> not_answering_box;
    // Looks at the capture's memory while it runs.
    QTimer* limit_timer = nullptr;
    bool limit_reached = false;  // the running capture was stopped at the memory limit
    // Resident memory when the capture started: what the process gains from there on is the
    // capture's, whatever holds it.
    uint64_t residentAtStart = 0;
};
