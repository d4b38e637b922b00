#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include "core/UniqueFd.h"

// The stop of a piece of work, which wakes every wait registered with it at
// once, so that waits end when the work ends rather than at their next poll
// of a flag.
class StopSource {
public:
    StopSource() = default;
    StopSource(const StopSource&) = delete;
    StopSource& operator=(const StopSource&) = delete;

    // Any thread; the first call stops, later ones do nothing.
    void requestStop();
    bool stopRequested() const { return stopped_.load(); }

    // For threads that wait in poll(): a descriptor that turns readable at
    // the stop (at once when it has come) and stays so. Made on first use,
    // so a stop nobody polls costs no descriptor; -1 when none can be had,
    // and the caller then falls back on its own time bound.
    int descriptor();

    // While it lives, a stop wakes `condition`. The stop takes `mutex`
    // before it notifies, so a waiter that saw no stop under that mutex is
    // in its wait when the notice comes. Made before `mutex` is locked and
    // ended after it is released: the stop holds its own list while it
    // takes the waiters' mutexes.
    class Registration {
    public:
        Registration(StopSource& source, std::mutex& mutex, std::condition_variable& condition);
        ~Registration();
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

    private:
        struct Entry {
            std::mutex* mutex;
            std::condition_variable* condition;
        };
        friend class StopSource;
        StopSource& source_;
        std::list<Entry>::iterator entry_;
    };

    // Waits under `lock` (of a registered pair) until `done` holds, the stop
    // or `deadline`; what `done` says at the end.
    template <class Clock, class Duration, class Predicate>
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                   const std::chrono::time_point<Clock, Duration>& deadline, Predicate done) const
    {
        condition.wait_until(lock, deadline, [&] { return done() || stopRequested(); });
        return done();
    }
    // The same without a time bound.
    template <class Predicate>
    bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, Predicate done) const
    {
        condition.wait(lock, [&] { return done() || stopRequested(); });
        return done();
    }

private:
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::list<Registration::Entry> waiters_;
    UniqueFd event_;
};
