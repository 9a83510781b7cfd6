#include "backgroundtask.h"

#include <QCoreApplication>
#include <QEvent>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

QEvent::Type endEventType()
{
    static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
    return type;
}

// Tells the object which run has ended; runs waited for or left meanwhile have other numbers.
struct EndEvent : QEvent {
    explicit EndEvent(quint64 runNumber) : QEvent(endEventType()), number(runNumber) {}
    const quint64 number;
};

}  // namespace

// What the object and the run's thread share; the thread keeps it alive for as long as it runs,
// so a run left behind touches nothing that is gone.
struct BackgroundTask::Run {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;                   // guarded by m
    BackgroundTask* receiver = nullptr;  // null once left or going; guarded by m
    QEvent* endEvent = nullptr;          // made on the calling thread; guarded by m
    ~Run() { delete endEvent; }
};

BackgroundTask::BackgroundTask(QObject* parent, int eventPriority) : QObject(parent), priority(eventPriority) {}

BackgroundTask::~BackgroundTask()
{
    if (!out)
        return;
    {
        std::lock_guard<std::mutex> lock(out->m);
        out->receiver = nullptr;
    }
    wait();
}

bool BackgroundTask::run(std::function<void()> fn)
{
    if (out)
        return false;
    auto r = std::make_shared<Run>();
    r->receiver = this;
    r->endEvent = new EndEvent(++runs);
    out = r;
    const int eventPriority = priority;
    thread = std::thread([r, eventPriority, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;
        // Posted under the lock, so that leave() or the destructor either comes first and is
        // seen here, or comes after and finds the end told (a posted event goes with its object).
        std::lock_guard<std::mutex> lock(r->m);
        r->done = true;
        r->cv.notify_all();
        if (r->receiver) {
            QCoreApplication::postEvent(r->receiver, r->endEvent, eventPriority);
            r->endEvent = nullptr;
        }
    });
    return true;
}

bool BackgroundTask::wait(int ms)
{
    if (!out)
        return true;
    {
        std::unique_lock<std::mutex> lock(out->m);
        const auto ended = [this] { return out->done; };
        if (ms < 0)
            out->cv.wait(lock, ended);
        else if (!out->cv.wait_for(lock, std::chrono::milliseconds(ms), ended))
            return false;
    }
    close();
    return true;
}

void BackgroundTask::leave()
{
    if (!out)
        return;
    {
        std::lock_guard<std::mutex> lock(out->m);
        out->receiver = nullptr;
    }
    thread.detach();
    out.reset();
}

void BackgroundTask::close()
{
    // The thread has only its last release left to do.
    thread.join();
    out.reset();
}

bool BackgroundTask::event(QEvent* e)
{
    if (e->type() != endEventType())
        return QObject::event(e);
    if (!out || static_cast<EndEvent*>(e)->number != runs)
        return true;  // waited for or left meanwhile
    {
        // The edge from everything the run did to what is done with it here.
        std::lock_guard<std::mutex> lock(out->m);
        Q_ASSERT(out->done);
    }
    close();
    emit finished();
    return true;
}
