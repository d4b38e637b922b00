#pragma once

#include "devices/UseScheduler.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

// The owner of the waits before a delayed post (an automatic use, a port
// switched on again): one thread per wait, which posts when its time is up.
// stop() (and the destructor) wakes every wait and joins its thread; nothing
// is posted after it, so no wait outlives the application object.
class DelayedUse : public UseScheduler {
public:
    // `second` is the length of one second of delay (shorter in tests).
    explicit DelayedUse(std::chrono::milliseconds second = std::chrono::seconds(1));
    ~DelayedUse() override;
    DelayedUse(const DelayedUse&) = delete;
    DelayedUse& operator=(const DelayedUse&) = delete;

    // 0 or less posts at once on the calling thread.
    void useAfter(uint32_t address, uint16_t connectionId, int seconds) override;
    // Runs `post` on a waiting thread after `delay` unless stopped first.
    void postAfter(std::chrono::milliseconds delay, std::function<void()> post);
    void stop();
    // Waits not yet ended.
    size_t waiting();

private:
    struct Wait {
        std::thread thread;
        bool done = false;
    };
    void run(Wait* wait, std::chrono::milliseconds delay, const std::function<void()>& post);
    // Under the mutex: moves the ended waits to `out` for joining outside it.
    void takeEnded(std::list<Wait>& out);

    const std::chrono::milliseconds second_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::list<Wait> waits_;
};
