#include "core/StopSource.h"

#include <sys/eventfd.h>

#include <cstdint>

namespace {
void raise(int fd)
{
    const uint64_t one = 1;
    // A full counter is as readable as a raised one.
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}
}

void StopSource::requestStop()
{
    if (stopped_.exchange(true))
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (event_)
        raise(event_.get());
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

int StopSource::descriptor()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!event_) {
        event_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        // A stop that came before the descriptor: requestStop saw none to raise.
        if (event_ && stopped_.load())
            raise(event_.get());
    }
    return event_.get();
}
