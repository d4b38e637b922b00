#include "devices/DelayedUse.h"

#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/QualifiedAddressPayload.h"

#include <system_error>

DelayedUse::DelayedUse(std::chrono::milliseconds second) : second_(second) {}

DelayedUse::~DelayedUse()
{
    stop();
}

void DelayedUse::useAfter(uint32_t address, uint16_t connectionId, int seconds)
{
    auto use = [address, connectionId] {
        eventbus::postPayload(ID_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
    };
    if (seconds <= 0) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return;
        }
        use();
        return;
    }
    postAfter(second_ * seconds, use);
}

void DelayedUse::postAfter(std::chrono::milliseconds delay, std::function<void()> post)
{
    std::list<Wait> ended;
    bool postNow = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return;
        takeEnded(ended);
        waits_.emplace_back();
        Wait* wait = &waits_.back();
        try {
            // The new thread first takes the mutex, so it sees its entry complete.
            wait->thread = std::thread(&DelayedUse::run, this, wait, delay, post);
        } catch (const std::system_error& e) {
            waits_.pop_back();
            wxLogError("No thread for a delayed request (%s), making it now", e.what());
            postNow = true;
        }
    }
    if (postNow)
        post();
    for (Wait& w : ended)
        w.thread.join();
}

void DelayedUse::stop()
{
    std::list<Wait> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        all.splice(all.end(), waits_);
    }
    wake_.notify_all();
    for (Wait& w : all)
        if (w.thread.joinable())
            w.thread.join();
}

size_t DelayedUse::waiting()
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const Wait& w : waits_)
        count += w.done ? 0 : 1;
    return count;
}

void DelayedUse::run(Wait* wait, std::chrono::milliseconds delay, const std::function<void()>& post)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const bool stopped = wake_.wait_for(lock, delay, [this] { return stopping_; });
    if (!stopped) {
        lock.unlock();
        post();
        lock.lock();
    }
    wait->done = true;
}

void DelayedUse::takeEnded(std::list<Wait>& out)
{
    for (auto it = waits_.begin(); it != waits_.end();) {
        auto next = std::next(it);
        if (it->done)
            out.splice(out.end(), waits_, it);
        it = next;
    }
}
