// The thread a worker object is moved to, and the passes of its run loop there.
#pragma once

#include <QThread>

#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>

class QObject;

// Moves a worker object to a thread of its own, which runs the worker's pass whenever start()
// asks for one; a pass ends on its own (the worker decides when). Everything a pass did is
// ordered before what the caller of waitForEnd() does next through a std::mutex and a condition
// variable, which ThreadSanitizer sees (it cannot see QThread::wait(), built on Qt's futexes).
class WorkerThread
{
public:
    // worker must have no parent; the thread starts at once, idle until start().
    WorkerThread(QObject* worker, std::function<void()> pass);
    // Ends the thread; a pass under way must have been brought to its end first.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Asks for one pass; false (and nothing asked) while one is asked for or running.
    bool start();
    // Waits up to ms for the pass asked for or running to end; true when none is left.
    bool waitForEnd(unsigned long ms = ULONG_MAX);
    // True from start() until that pass has ended.
    bool isRunning() const;

private:
    // The thread's work until the end: passes as they are asked for.
    void serve();

    QThread thread;
    const std::function<void()> pass;
    mutable std::mutex lock;
    std::condition_variable changed;
    bool requested = false;  // a pass asked for or running; guarded by lock
    bool quitting = false;   // guarded by lock
    bool serving = false;    // serve() has not returned; guarded by lock
};
