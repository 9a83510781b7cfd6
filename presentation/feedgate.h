// The gate of one feed's records and the models built on them: the window's thread changes
// them while holding it for writing, and a thread of its own (a search) reads them while
// holding it for reading, a short slice at a time.
#pragma once

#include <pthread.h>

#include <atomic>
#include <thread>

class FeedGate
{
public:
    FeedGate()
    {
        // A waiting writer goes before new readers, so that the window's thread waits for one
        // slice of a reader at most, however many readers take turns.
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    ~FeedGate() { pthread_rwlock_destroy(&lock); }
    FeedGate(const FeedGate&) = delete;
    FeedGate& operator=(const FeedGate&) = delete;

    // Held by the one thread that changes the records and models (the window's) while it
    // changes them; that thread may take it again inside (a change that causes another).
    class Write
    {
    public:
        explicit Write(FeedGate& g) : gate(g)
        {
            if (gate.writer.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
                ++gate.depth;
                return;
            }
            pthread_rwlock_wrlock(&gate.lock);
            gate.writer.store(std::this_thread::get_id(), std::memory_order_relaxed);
            gate.depth = 1;
        }
        ~Write() { release(); }
        // Lets go before the end of the scope.
        void release()
        {
            if (released)
                return;
            released = true;
            if (--gate.depth > 0)
                return;
            gate.writer.store(std::thread::id(), std::memory_order_relaxed);
            pthread_rwlock_unlock(&gate.lock);
        }
        Write(const Write&) = delete;
        Write& operator=(const Write&) = delete;

    private:
        FeedGate& gate;
        bool released = false;
    };

    // Held by a reader on another thread for one slice of its reading; the thread that writes
    // reads without it.
    class Read
    {
    public:
        explicit Read(FeedGate& g) : gate(g) { pthread_rwlock_rdlock(&gate.lock); }
        ~Read() { pthread_rwlock_unlock(&gate.lock); }
        Read(const Read&) = delete;
        Read& operator=(const Read&) = delete;

    private:
        FeedGate& gate;
    };

private:
    pthread_rwlock_t lock;
    // The thread holding the gate for writing, and how often it took it.
    std::atomic<std::thread::id> writer{};
    int depth = 0;
};
