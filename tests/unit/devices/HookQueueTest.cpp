// Hook commands after a bind or an unbind run on the queue's own thread, in
// order, a bounded number at a time, and never hold up the caller.
#include "devices/HookQueue.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(HookQueue, RunsInOrderOffTheCallersThreadAndDropsPastTheBound)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::vector<std::string> ran;
    std::vector<std::thread::id> threads;
    bool started = false;
    HookQueue queue([&](const wxString& key, const wxString& command) {
        std::unique_lock<std::mutex> lock(mutex);
        started = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        ran.push_back((key + "=" + command).ToStdString());
        threads.push_back(std::this_thread::get_id());
    });
    LogCapture log;
    // The first command blocks until released; the caller never waits.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(queue.add("k0", "c"));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return started; }));
    }
    for (size_t i = 1; i < HookQueue::kMaxWaiting + 1; ++i)
        EXPECT_TRUE(queue.add(wxString::Format("k%zu", i), "c"));
    EXPECT_FALSE(queue.add("over", "c"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(log.contains("64 hook commands wait already, over \"c\" not run"));
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (queue.waiting() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(queue.waiting(), 0u);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(ran.size(), HookQueue::kMaxWaiting + 1);
    EXPECT_EQ(ran.front(), "k0=c");
    EXPECT_EQ(ran.back(), wxString::Format("k%zu=c", HookQueue::kMaxWaiting).ToStdString());
    for (std::thread::id id : threads)
        EXPECT_NE(id, std::this_thread::get_id());
}

TEST(HookQueue, StopDropsWhatWaitsAndRefusesMore)
{
    std::atomic<int> ran{0};
    HookQueue queue([&](const wxString&, const wxString&) {
        std::this_thread::sleep_for(20ms);
        ++ran;
    });
    for (int i = 0; i < 10; ++i)
        queue.add("k", "c");
    queue.stop();
    EXPECT_LE(ran.load(), 1);
    EXPECT_FALSE(queue.add("k", "c"));
    EXPECT_EQ(queue.waiting(), 0u);
}
