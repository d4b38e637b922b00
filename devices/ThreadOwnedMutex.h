#pragma once

#include <atomic>
#include <mutex>
#include <thread>

// A mutex that knows its owner thread. A second take by the thread that
// already holds it fails at once instead of blocking, and that taker must
// not release it: code that runs with the lock held may call helpers that
// take it themselves. Other threads wait as usual.
class ThreadOwnedMutex {
public:
    ThreadOwnedMutex() = default;
    ThreadOwnedMutex(const ThreadOwnedMutex&) = delete;
    ThreadOwnedMutex& operator=(const ThreadOwnedMutex&) = delete;

    // True when taken now (the caller releases it); false when this thread
    // already holds it.
    bool lock();
    // Releases a take of this thread; false (and nothing released) when this
    // thread does not hold it.
    bool unlock();
    bool heldByThisThread() const;

    // Scope guard: releases only what it took.
    class Locker {
    public:
        explicit Locker(ThreadOwnedMutex& mutex) : mutex_(mutex), took_(mutex.lock()) {}
        ~Locker()
        {
            if (took_)
                mutex_.unlock();
        }
        Locker(const Locker&) = delete;
        Locker& operator=(const Locker&) = delete;
        bool tookIt() const { return took_; }

    private:
        ThreadOwnedMutex& mutex_;
        const bool took_;
    };

private:
    std::mutex mutex_;
    // Only the owner writes its own id here, so a thread reading its own id
    // back is reading its own write.
    std::atomic<std::thread::id> owner_{};
};
