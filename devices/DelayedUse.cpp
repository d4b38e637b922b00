/*
 * Runs delayed posts on one worker thread, started by the first wait. Waits sit in a multimap
 * ordered by due time; run() sleeps until the earliest is due, takes it out, and calls its post
 * with the mutex released. Device uses are also keyed in waitingDevices_ by connection id and
 * address, so a second use of the same device is ignored until the first is posted. stop() clears
 * everything, wakes the thread and joins it.
 */
#include "devices/DelayedUse.h"

#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/DeviceRequest.h"

#include <wx/log.h>

#include <system_error>
#include <utility>

DelayedUse::DelayedUse(std::chrono::milliseconds second) : second_(second) {}

DelayedUse::~DelayedUse()
{
    stop();
}

void DelayedUse::useAfter(uint32_t address, uint16_t connectionId, int seconds, const Asker& asker)
{
    auto use = [address, connectionId, asker] {
        eventbus::postPayload(ID_USE_DEVICE, DeviceRequest(DeviceRequest::Kind::Use, asker, address, connectionId));
    };
    if (seconds <= 0) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Even an immediate use is refused once stopping.
            if (stopping_)
                return;
        }
        use();
        return;
    }
    // Example: connection 2, address 7 gives 0x0000000200000007; the 32-bit address fills the low
    // half.
    const uint64_t device = (static_cast<uint64_t>(connectionId) << 32) | address;
    bool postNow = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || waitingDevices_.count(device) != 0)
            return;
        // When no thread can be made, the use is posted at once, after the lock is released.
        postNow = !addLocked(second_ * seconds, Wait{use, device});
    }
    if (postNow)
        use();
}

void DelayedUse::postAfter(std::chrono::milliseconds delay, std::function<void()> post)
{
    bool postNow = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return;
        postNow = !addLocked(delay, Wait{post, 0});
    }
    if (postNow)
        post();
}

bool DelayedUse::addLocked(std::chrono::milliseconds delay, Wait wait)
{
    // The thread starts lazily; both callers check stopping_ first, so a joined thread is never
    // restarted.
    if (!thread_.joinable()) {
        try {
            thread_ = JoinableThread(&DelayedUse::run, this);
        } catch (const std::system_error& e) {
            wxLogError("No thread for a delayed request (%s), making it now", e.what());
            return false;
        }
    }
    if (wait.device != 0)
        waitingDevices_.insert(wait.device);
    // Entries with equal due times keep their insertion order in the multimap.
    waits_.emplace(Clock::now() + delay, std::move(wait));
    // Wakes a thread sleeping toward a later due time so it re-reads the earliest one.
    wake_.notify_all();
    return true;
}

void DelayedUse::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Waits not yet due are dropped without being posted; a post already running finishes
        // before join returns.
        waits_.clear();
        waitingDevices_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

size_t DelayedUse::waiting()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_.size() + posting_;
}

void DelayedUse::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (waits_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto first = waits_.begin();
        // A copy: stop() may free the entry while this waits.
        const Clock::time_point due = first->first;
        if (Clock::now() < due) {
            // wait_until may return early or spuriously; the loop re-reads the earliest due time
            // every time.
            wake_.wait_until(lock, due);
            continue;
        }
        Wait wait = std::move(first->second);
        waits_.erase(first);
        waitingDevices_.erase(wait.device);
        ++posting_;
        // The lock is released for the post, so a post that calls back into this object does not
        // block on the mutex.
        lock.unlock();
        wait.post();
        lock.lock();
        --posting_;
    }
}
