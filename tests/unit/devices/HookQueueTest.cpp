// Hook commands after a bind or an unbind run on the queue's own thread, in
// order, a bounded number at a time, and never hold up the caller.
#include "devices/HookQueue.h"

#include "core/ConnectionEvent.h"

#include "DeviceTestApplication.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

// Another user's requests for one server's devices keep the queue busy with a
// slow hook; the hook of root's device still runs next, and the flood is
// logged once.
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
    EXPECT_TRUE(queue.add(Asker::user(65534), "evil", 1, 1, "k1", "c"));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return started; }));
    }
    size_t accepted = 0;
    for (uint32_t a = 2; a <= 80; ++a)
        accepted += queue.add(Asker::user(65534), "evil", static_cast<uint16_t>(a), a,
                              wxString::Format("k%u", a), "c")
                        ? 1
                        : 0;
    EXPECT_EQ(accepted, HookBacklog::kMaxPerShare);
    EXPECT_TRUE(queue.add(Asker::instance(), "labhost", 200, 5, "own", "c"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    std::vector<std::string> drops;
    for (const std::string& line : log.texts())
        if (line.find("hook commands") != std::string::npos)
            drops.push_back(line);
    EXPECT_EQ(drops, std::vector<std::string>{"evil: too many hook commands wait for requests of user 65534, "
                                              "k18 \"c\" not run (and any more until they have run)"});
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
    ASSERT_EQ(ran.size(), HookBacklog::kMaxPerShare + 2);
    EXPECT_EQ(ran[0], "k1=c");
    // The other server's hook is next in turn.
    EXPECT_EQ(ran[1], "own=c");
    EXPECT_EQ(ran[2], "k2=c");
    EXPECT_EQ(ran.back(), wxString::Format("k%zu=c", HookBacklog::kMaxPerShare + 1).ToStdString());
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
        queue.add(Asker::instance(), "s", 1, a, "k", "c");
    queue.stop();
    EXPECT_LE(ran.load(), 1);
    EXPECT_FALSE(queue.add(Asker::instance(), "s", 1, 0, "k", "c"));
    EXPECT_EQ(queue.waiting(), 0u);
}

// A hook stopped (as by its terminal when it reads it) acts on no signal but
// SIGKILL: at shut-down it is woken with its SIGTERM, so it can end in its
// own way within the grace.
TEST(HookQueue, StopWakesAStoppedHookToEndIt)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.valid());
    HookQueue queue;
    const std::string command = "trap 'echo ended > " + dir.file("ended") + "; exit 0' TERM; echo $$ > " +
                                dir.file("pid") + "; kill -STOP $$; sleep 100";
    ASSERT_TRUE(queue.add(Asker::instance(), "s", 1, 5, "/Events/onClientAfterBind.s", command));
    // Stopped: state T in /proc/<pid>/stat.
    const auto stopped = [&] {
        const std::string pid = dir.read("pid");
        if (pid.empty())
            return false;
        std::ifstream in("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t close = stat.rfind(')');
        return close != std::string::npos && stat.compare(close + 1, 3, " T ") == 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!stopped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(stopped());

    const auto start = std::chrono::steady_clock::now();
    queue.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, RunningHooks::kStopGrace + RunningHooks::kTermGrace + 2s);
    EXPECT_EQ(dir.read("ended"), "ended\n");
    EXPECT_EQ(queue.waiting(), 0u);
}

// Whose turn a server's hooks take comes from what the user listed or where
// the server came from, never from what the server says of itself.
TEST(HookQueue, AServersTurnIsItsHubEntryOrItsAddress)
{
    auto connection = [](bool manualHub, const char* host, int port, const char* serial) {
        ConnectionEvent c;
        c.manualHub = manualHub;
        c.host = host;
        c.port = port;
        c.serverSerial = serial;
        return c;
    };
    const ConnectionEvent roots = connection(true, "10.0.0.5", 7575, "SER1");
    struct Case {
        const char* name;
        ConnectionEvent other;
        bool sharesRootsTurn;
    };
    const Case cases[] = {
        {"the hub again, after a reconnect, with another serial", connection(true, "10.0.0.5", 7575, "NEW"), true},
        {"another hub of the host claiming the serial", connection(true, "10.0.0.5", 7576, "SER1"), false},
        {"a dial-in from the hub's address and port", connection(false, "10.0.0.5", 7575, "SER1"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HookQueue::turnOf(c.other) == HookQueue::turnOf(roots), c.sharesRootsTurn) << c.name;
    // A dial-in keeps its turn whatever its source port and serial.
    EXPECT_EQ(HookQueue::turnOf(connection(false, "10.0.0.9", 40001, "A")),
              HookQueue::turnOf(connection(false, "10.0.0.9", 40002, "B")));
}
