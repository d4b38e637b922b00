#include "core/StoppableMutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace {
// Far beyond any scheduling delay: only the stop can end the wait in time.
constexpr std::chrono::seconds kGenerous(20);
}  // namespace

// The holder waits for the thread that wants the lock (as a close joins the
// threads it stops): that thread gives up at the stop instead of waiting for
// the lock, and a free lock is still taken after the stop.
TEST(StoppableMutex, AWaitForTheLockEndsAtTheStopAndAFreeLockIsStillTaken)
{
    StoppableMutex mutex;
    StopSource stop;
    std::unique_lock<StoppableMutex> held(mutex);
    std::promise<void> started;
    std::future<bool> taken = std::async(std::launch::async, [&] {
        started.set_value();
        const bool got = mutex.lockUnlessStopped(stop);
        if (got)
            mutex.unlock();
        return got;
    });
    started.get_future().wait();
    EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    stop.requestStop();
    ASSERT_EQ(taken.wait_for(kGenerous), std::future_status::ready);
    EXPECT_FALSE(taken.get());

    held.unlock();
    ASSERT_TRUE(mutex.lockUnlessStopped(stop));
    mutex.unlock();
}

// Without a stop it is a lock: a waiter takes it once the holder lets go,
// and the two never hold it at once.
TEST(StoppableMutex, ExcludesAndHandsOverWithoutAStop)
{
    StoppableMutex mutex;
    StopSource stop;
    int counter = 0;
    std::unique_lock<StoppableMutex> held(mutex);
    std::future<bool> taken = std::async(std::launch::async, [&] {
        const bool got = mutex.lockUnlessStopped(stop);
        if (got) {
            ++counter;
            mutex.unlock();
        }
        return got;
    });
    std::thread plain([&] {
        std::lock_guard<StoppableMutex> lock(mutex);
        ++counter;
    });
    counter = 10;
    held.unlock();
    ASSERT_EQ(taken.wait_for(kGenerous), std::future_status::ready);
    EXPECT_TRUE(taken.get());
    plain.join();
    EXPECT_EQ(counter, 12);
}
