// The capture library's packet callback, and the stop operation it runs at the end of a capture.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class BackgroundTask;
class PacketQueue;

// Called by the capture library, on its own thread, once per packet. A negative status is the
// library's report that the capture has ended. Returns 0.
int64_t packet_handler(void* context, uint64_t high, uint64_t low, const uint8_t* bytes, uint64_t length,
                       int64_t status);

// The operation packet_handler runs, on the library's thread, when the library reports the end
// of the capture: the window's stop operation. Empty runs nothing. Setting it waits for a run
// of the old one to return, so whatever the old one reached may go once this returns.
void setCaptureEndHandler(std::function<void()> handler);

// True while the calling thread is inside packet_handler, that is inside a call from the
// capture library, from which the library must not be closed.
bool inCaptureCallback();

// Where the capture library is loaded from: the application directory + "/lib/libvidadezova.so"
// in the build tree, or the installed library folder (../lib/buslens from the program).
QString captureLibraryPath();

// Calls into the capture library (its open and close) made on a thread of their own, one at a
// time, so that a library that never answers holds that thread and not the caller's. Answers
// are reported on the thread this object lives in. A call still out after kAnswerTimeoutMs is
// reported as not answering; its thread is then left to the library, never waited for, and
// its answer is still reported should it come. While the library's capture thread waits for
// room in the live queue, the time is the worker's, not the library's: the call is then not
// judged, only waited for.
class LibraryCalls : public QObject
{
    Q_OBJECT

public:
    static constexpr int kAnswerTimeoutMs = 5000;

    // queue: the live queue the library delivers into (null: the library is never held up).
    explicit LibraryCalls(const PacketQueue* queue, QObject* parent = nullptr);
    ~LibraryCalls() override;

    // Runs fn on a new thread; false, running nothing, while an earlier call is out.
    bool call(std::function<QString()> fn);
    // True from call() until the call's answer has been reported.
    bool pending() const;
    // True while the call out has been reported as not answering.
    bool notAnswering() const { return pending() && timedOut; }
    // Waits up to ms for the call out to answer, handling no events, and reports the answer
    // before it returns. True when no call is out afterwards.
    bool waitForAnswer(int ms);
    // Milliseconds left of the call out's answer time (0 when none is out or it has passed).
    int answerTimeLeft() const;

signals:
    // The answer of the call, the null string for a call that gives none.
    void answered(QString result);
    void notAnsweringInTime();

private:
    // Reports the answer of the call out, once it has come.
    void report();
    // The call numbered number has had its answer time.
    void timeUp(quint64 number);
    // True while the library's capture thread waits for room in the live queue.
    bool libraryHeldUp() const;

    const PacketQueue* const queue;
    BackgroundTask* const task;
    std::shared_ptr<QString> result;  // the answer of the call out, filled on its thread
    QElapsedTimer started;            // since the call out was made
    quint64 calls = 0;                // calls made, numbering their time-outs
    bool timedOut = false;
};
