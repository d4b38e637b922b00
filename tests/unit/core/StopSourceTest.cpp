#include "core/StopSource.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace {
// Far beyond any scheduling delay; a wait that only a stop could end in
// time shows the stop woke it.
constexpr std::chrono::seconds kGenerous(20);
constexpr std::chrono::seconds kWaiterDeadline(60);

// One waiter on a condition of its own that nothing but the stop notifies.
struct Waiter {
    std::mutex mutex;
    std::condition_variable condition;
    std::condition_variable entered;
    bool waiting = false;
    bool woken = false;

    // Runs on a thread of its own; true when the wait ended before its deadline.
    bool run(StopSource& stop)
    {
        StopSource::Registration wake(stop, mutex, condition);
        std::unique_lock<std::mutex> lock(mutex);
        waiting = true;
        entered.notify_all();
        const auto deadline = std::chrono::steady_clock::now() + kWaiterDeadline;
        const bool done = stop.waitUntil(lock, condition, deadline, [] { return false; });
        woken = std::chrono::steady_clock::now() < deadline;
        return done;
    }
    // Returns once the waiter let go of its mutex inside its wait.
    void awaitEntered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        entered.wait_for(lock, kGenerous, [&] { return waiting; });
        ASSERT_TRUE(waiting);
    }
};
}  // namespace

TEST(StopSource, AStopWakesEveryRegisteredWaiterAtOnce)
{
    StopSource stop;
    std::array<Waiter, 3> waiters;
    std::array<std::future<bool>, 3> results;
    for (size_t i = 0; i < waiters.size(); ++i)
        results[i] = std::async(std::launch::async, [&stop, &w = waiters[i]] { return w.run(stop); });
    for (Waiter& w : waiters)
        w.awaitEntered();

    EXPECT_FALSE(stop.stopRequested());
    stop.requestStop();
    EXPECT_TRUE(stop.stopRequested());
    for (size_t i = 0; i < waiters.size(); ++i) {
        ASSERT_EQ(results[i].wait_for(kGenerous), std::future_status::ready) << "waiter " << i;
        EXPECT_FALSE(results[i].get()) << "a stop is no completion";
        EXPECT_TRUE(waiters[i].woken);
    }
}

TEST(StopSource, AWaitAfterTheStopEndsAtOnceAndACompletionStillCounts)
{
    StopSource stop;
    stop.requestStop();
    stop.requestStop();  // a second stop changes nothing
    std::mutex mutex;
    std::condition_variable condition;
    StopSource::Registration wake(stop, mutex, condition);
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_FALSE(stop.wait(lock, condition, [] { return false; }));
    EXPECT_TRUE(stop.waitUntil(lock, condition, std::chrono::steady_clock::now() + kWaiterDeadline,
                               [] { return true; }));
}

TEST(StopSource, AnEndedRegistrationIsNotWoken)
{
    StopSource stop;
    {
        // Its mutex and condition are gone before the stop comes.
        auto mutex = std::make_unique<std::mutex>();
        auto condition = std::make_unique<std::condition_variable>();
        StopSource::Registration wake(stop, *mutex, *condition);
    }
    stop.requestStop();
    EXPECT_TRUE(stop.stopRequested());
}
