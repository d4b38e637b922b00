/*
 * Builds a lock from a held_ flag that a std::mutex guards and a condition variable announces.
 * Because of this, a registered StopSource can wake a waiter just as unlock does.
 */
#include "core/StoppableMutex.h"

void StoppableMutex::lock()
{
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [this] { return !held_; });
    held_ = true;
}

void StoppableMutex::unlock()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
    }
    // Every waiter, stoppable or not, waits on freed_, so all are woken to recheck held_.
    freed_.notify_all();
}

bool StoppableMutex::lockUnlessStopped(StopSource& stop)
{
    // Registered outside mutex_, as the stop takes mutex_ under its own lock.
    StopSource::Registration wake(stop, mutex_, freed_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!stop.wait(lock, freed_, [this] { return !held_; }))
        return false;
    held_ = true;
    return true;
}
