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

// One server's devices keep the queue busy with a slow hook; the hook of a
// device of another server still runs, and the flood is logged once.
TEST(HookQueue, RunsOffTheCallersThreadAndOneServerCannotCrowdOutAnother)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::vector<std::string> ran;
    std::vector<std::thread::id> threads;
    bool started = false;
    HookQueue queue([&](const wxString& key, const wxString& command, const ClientHooks::Track&) {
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
    EXPECT_TRUE(queue.add(1, 1, "k1", "c"));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return started; }));
    }
    size_t accepted = 0;
    for (uint32_t a = 2; a <= 80; ++a)
        accepted += queue.add(1, a, wxString::Format("k%u", a), "c") ? 1 : 0;
    EXPECT_EQ(accepted, HookBacklog::kMaxPerConnection);
    EXPECT_TRUE(queue.add(2, 5, "own", "c"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    std::vector<std::string> drops;
    for (const std::string& line : log.texts())
        if (line.find("hook commands") != std::string::npos)
            drops.push_back(line);
    EXPECT_EQ(drops, std::vector<std::string>{"Connection 1: too many hook commands wait, k18 \"c\" not run (and any "
                                              "more until they have run)"});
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
    ASSERT_EQ(ran.size(), HookBacklog::kMaxPerConnection + 2);
    EXPECT_EQ(ran[0], "k1=c");
    // The other server's hook is next in turn.
    EXPECT_EQ(ran[1], "own=c");
    EXPECT_EQ(ran[2], "k2=c");
    EXPECT_EQ(ran.back(), wxString::Format("k%zu=c", HookBacklog::kMaxPerConnection + 1).ToStdString());
    for (std::thread::id id : threads)
        EXPECT_NE(id, std::this_thread::get_id());
}

TEST(HookQueue, StopDropsWhatWaitsAndRefusesMore)
{
    std::atomic<int> ran{0};
    HookQueue queue([&](const wxString&, const wxString&, const ClientHooks::Track&) {
        std::this_thread::sleep_for(20ms);
        ++ran;
    });
    for (uint32_t a = 0; a < 10; ++a)
        queue.add(1, a, "k", "c");
    queue.stop();
    EXPECT_LE(ran.load(), 1);
    EXPECT_FALSE(queue.add(1, 0, "k", "c"));
    EXPECT_EQ(queue.waiting(), 0u);
}
