#include "core/StopSource.h"

void StopSource::requestStop()
{
    if (stopped_.exchange(true))
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Registration::Entry& entry : waiters_) {
        // Taken and let go before the notice: a waiter between its check of
        // the flag and its wait holds this mutex, so the notice cannot fall
        // into that gap.
        { std::lock_guard<std::mutex> waiterLock(*entry.mutex); }
        entry.condition->notify_all();
    }
}

StopSource::Registration::Registration(StopSource& source, std::mutex& mutex, std::condition_variable& condition)
    : source_(source)
{
    std::lock_guard<std::mutex> lock(source_.mutex_);
    entry_ = source_.waiters_.insert(source_.waiters_.end(), Entry{&mutex, &condition});
}

StopSource::Registration::~Registration()
{
    std::lock_guard<std::mutex> lock(source_.mutex_);
    source_.waiters_.erase(entry_);
}
