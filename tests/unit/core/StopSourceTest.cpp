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

#include <poll.h>

TEST(StopSource, ItsDescriptorWakesAPollAtTheStopAndIsReadableWhenTakenAfterIt)
{
    StopSource stop;
    const int fd = stop.descriptor();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(stop.descriptor(), fd) << "one descriptor for the source's life";
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "readable before the stop";

    auto polled = std::async(std::launch::async, [fd] {
        pollfd w{fd, POLLIN, 0};
        return ::poll(&w, 1, static_cast<int>(std::chrono::milliseconds(kWaiterDeadline).count()));
    });
    stop.requestStop();
    ASSERT_EQ(polled.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(polled.get(), 1);
    EXPECT_EQ(::poll(&p, 1, 0), 1) << "stays readable for later polls";

    StopSource late;
    late.requestStop();
    pollfd q{late.descriptor(), POLLIN, 0};
    ASSERT_GE(q.fd, 0);
    EXPECT_EQ(::poll(&q, 1, 0), 1) << "a stop before the descriptor was taken";
}
