#pragma once

#include "core/StopSource.h"

#include <condition_variable>
#include <mutex>

// A lock whose wait a stop can end: for a thread that must give up instead of
// waiting while the one that holds the lock waits for that thread to end.
// Usable with std::lock_guard and std::unique_lock.
class StoppableMutex {
public:
    StoppableMutex() = default;
    StoppableMutex(const StoppableMutex&) = delete;
    StoppableMutex& operator=(const StoppableMutex&) = delete;

    void lock();
    void unlock();
    // Takes the lock, or gives up once `stop` is stopped while it is held
    // by another: true when taken. A free lock is taken even after the stop.
    bool lockUnlessStopped(StopSource& stop);

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    bool held_ = false;
};
