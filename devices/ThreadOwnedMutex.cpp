/*
 * Sets the owner id after the mutex is taken and clears it before releasing, so a thread finds its
 * own id there only while holding it.
 */
#include "devices/ThreadOwnedMutex.h"

bool ThreadOwnedMutex::lock()
{
    if (heldByThisThread())
        return false;
    mutex_.lock();
    owner_.store(std::this_thread::get_id());
    return true;
}

bool ThreadOwnedMutex::unlock()
{
    if (!heldByThisThread())
        return false;
    owner_.store(std::thread::id());
    mutex_.unlock();
    return true;
}

bool ThreadOwnedMutex::heldByThisThread() const
{
    return owner_.load() == std::this_thread::get_id();
}
