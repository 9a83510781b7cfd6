// The worker's thread: the object moved to it, its passes asked for and waited on.
#include "workerthread.h"

#include <QObject>

#include <chrono>

WorkerThread::WorkerThread(QObject* worker, std::function<void()> workerPass) : pass(std::move(workerPass))
{
    thread.setObjectName(QStringLiteral("worker"));
    worker->moveToThread(&thread);
    serving = true;
    // Run on the new thread as it starts, before its event loop; the connection is made before
    // the thread exists, so the thread's start orders it.
    QObject::connect(
        &thread, &QThread::started, worker, [this] { serve(); }, Qt::DirectConnection);
    thread.start();
}

WorkerThread::~WorkerThread()
{
    {
        std::unique_lock<std::mutex> guard(lock);
        quitting = true;
        changed.notify_all();
        // The thread's last use of this object is seen to be over before it goes.
        changed.wait(guard, [this] { return !serving; });
    }
    // The thread has left its event loop itself (serve): nothing from here wakes it, so its
    // event dispatcher goes on its own thread with nothing else touching it.
    thread.wait();
}

void WorkerThread::serve()
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        changed.wait(guard, [this] { return requested || quitting; });
        if (!requested)
            break;
        guard.unlock();
        pass();
        guard.lock();
        requested = false;
        changed.notify_all();
    }
    // The event loop the thread would enter after this returns is left at once.
    thread.exit();
    serving = false;
    changed.notify_all();
}

bool WorkerThread::start()
{
    std::lock_guard<std::mutex> guard(lock);
    if (requested || quitting)
        return false;
    requested = true;
    changed.notify_all();
    return true;
}

bool WorkerThread::waitForEnd(unsigned long ms)
{
    std::unique_lock<std::mutex> guard(lock);
    const auto ended = [this] { return !requested; };
    if (ms == ULONG_MAX) {
        changed.wait(guard, ended);
        return true;
    }
    return changed.wait_for(guard, std::chrono::milliseconds(ms), ended);
}

bool WorkerThread::isRunning() const
{
    std::lock_guard<std::mutex> guard(lock);
    return requested;
}
