#pragma once

#include "core/JoinableThread.h"
#include "devices/UseScheduler.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>

// The owner of the waits before a delayed post (an automatic use, a port
// switched on again): one thread, made with the first wait, posts each when
// its time is up. A device has at most one delayed use waiting, so retries
// a server provokes cannot pile up. stop() (and the destructor) ends every
// wait and joins the thread; nothing is posted after it, so no wait outlives
// the application object.
class DelayedUse : public UseScheduler {
public:
    // `second` is the length of one second of delay (shorter in tests).
    explicit DelayedUse(std::chrono::milliseconds second = std::chrono::seconds(1));
    ~DelayedUse() override;
    DelayedUse(const DelayedUse&) = delete;
    DelayedUse& operator=(const DelayedUse&) = delete;

    // 0 or less posts at once on the calling thread. Nothing is added while
    // a use of the same device waits.
    void useAfter(uint32_t address, uint16_t connectionId, int seconds, const Asker& asker) override;
    // Runs `post` on the waiting thread after `delay` unless stopped first.
    void postAfter(std::chrono::milliseconds delay, std::function<void()> post);
    void stop();
    // Waits not yet ended.
    size_t waiting();

private:
    using Clock = std::chrono::steady_clock;
    struct Wait {
        std::function<void()> post;
        // The device of a delayed use; 0 for other posts.
        uint64_t device = 0;
    };
    // Under the mutex; false when stopping or no thread could be made.
    bool addLocked(std::chrono::milliseconds delay, Wait wait);
    void run();

    const std::chrono::milliseconds second_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::multimap<Clock::time_point, Wait> waits_;
    std::set<uint64_t> waitingDevices_;
    // Counts the post being made, so waiting() reaches 0 only after it.
    size_t posting_ = 0;
    JoinableThread thread_;
};
