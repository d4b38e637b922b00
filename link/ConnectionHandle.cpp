#include "link/ConnectionHandle.h"

#include "link/Connection.h"

bool ConnectionHandle::send(MessagePtr& message, const PrepareForServer& prepare)
{
    if (!message)
        return false;
    if (state_.fetch_add(1, std::memory_order_acquire) & kClosed) {
        // Too late: the close may be waiting for this count to fall.
        if (state_.fetch_sub(1, std::memory_order_release) == (kClosed | 1)) {
            std::lock_guard<std::mutex> lock(closeMutex_);
            closeWait_.notify_all();
        }
        return false;
    }
    if (prepare)
        prepare(*message, connection_->serverMajor(), connection_->serverMinor(), connection_->serverRevision());
    connection_->enqueueMsg(std::move(message));
    // The last send to end after a close wakes it; the mutex keeps the wake
    // from falling between the closer's test and its wait.
    if (state_.fetch_sub(1, std::memory_order_release) == (kClosed | 1)) {
        std::lock_guard<std::mutex> lock(closeMutex_);
        closeWait_.notify_all();
    }
    return true;
}

void ConnectionHandle::close()
{
    state_.fetch_or(kClosed, std::memory_order_acq_rel);
    std::unique_lock<std::mutex> lock(closeMutex_);
    closeWait_.wait(lock, [this] { return state_.load(std::memory_order_acquire) == kClosed; });
}
