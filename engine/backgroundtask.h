// One piece of work run on a thread of its own, its end told on the thread of the object.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <thread>

// Runs one function at a time on a new thread and tells its end with finished(), emitted on the
// thread this object lives in, so that the window goes on answering meanwhile. Everything the
// function did is ordered before finished() and before a wait() that returns true, through a
// std::mutex that ThreadSanitizer sees (the end is posted as an event made on the calling thread,
// so the receiving thread reads only memory its own thread wrote or the lock handed over).
//
// The function must hold what it uses (shared pointers, copies) when it may be left; what it
// captured is released on its thread before its end is told.
class BackgroundTask : public QObject
{
    Q_OBJECT

public:
    // priority: the priority of the event that tells the end (Qt::EventPriority).
    explicit BackgroundTask(QObject* parent = nullptr, int priority = Qt::NormalEventPriority);
    // Waits for a function still running, unless it was left.
    ~BackgroundTask() override;

    // Runs fn on a new thread; false, running nothing, while an earlier run is out.
    bool run(std::function<void()> fn);
    // True from run() until its end is told by finished() or taken by wait(), or it is left.
    bool running() const { return out != nullptr; }
    // Waits up to ms (negative: for as long as it takes) for the function to return, handling no
    // events. True when no run is out afterwards: the end is then taken here, and finished() is
    // not emitted for it.
    bool wait(int ms = -1);
    // Gives the run out up: its thread goes on alone and ends by itself, its end is never told,
    // and another run may start at once. For a call that may never return.
    void leave();

signals:
    // The function has returned; emitted once per run not waited for or left.
    void finished();

protected:
    // Takes the event the run's thread posts at its end.
    bool event(QEvent* e) override;

private:
    struct Run;
    // The run out has ended: its thread is joined and the run forgotten.
    void close();

    const int priority;
    std::shared_ptr<Run> out;  // the run not yet told or taken, if any
    std::thread thread;        // out's thread
    quint64 runs = 0;          // runs started, numbering their end events
};
