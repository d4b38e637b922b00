// The hooks before a use or a release run off the caller's thread, a bounded
// number for each asker; each run's serial is told once it has ended.
#include "devices/BeforeHooks.h"

#include "DeviceTestApplication.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

BeforeHooks::Commands commands(const std::string& command = "c")
{
    return {{"/Events/key", command}};
}

// The serials told, and what the commands did.
struct Told {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> serials;
    std::vector<std::string> ran;
    bool release = false;

    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, done);
    }

    void releaseAll()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
        }
        changed.notify_all();
    }
};

// Hooks that tell `told`; the command `hangs` runs until released.
std::unique_ptr<BeforeHooks> telling(Told& told, const std::string& hangs)
{
    return std::make_unique<BeforeHooks>(
        [&told](int serial) {
            std::lock_guard<std::mutex> lock(told.mutex);
            told.serials.push_back(serial);
            told.changed.notify_all();
        },
        [&told, hangs](const Asker&, const wxString&, const wxString& command, const ClientHooks::Track&) {
            std::unique_lock<std::mutex> lock(told.mutex);
            told.ran.push_back(command.ToStdString());
            told.changed.notify_all();
            if (command == hangs)
                told.changed.wait(lock, [&] { return told.release; });
        });
}

} // namespace

// Another user's requests, more than its share, each with a hook that does
// not end: the caller never waits, the excess is refused and logged once,
// and root's own hooks still run and end.
TEST(BeforeHooks, AnotherUsersHungHooksNeverHoldUpRootsRequest)
{
    Told told;
    auto owned = telling(told, "hang");
    BeforeHooks& hooks = *owned;
    LogCapture log;
    size_t queued = 0;
    for (uint32_t a = 1; a <= 30; ++a) {
        queued += hooks.submit(Asker::user(65534), commands("hang")) ? 1 : 0;
        // The first ones are taken to run before more come.
        if (a == BeforeHooks::kRunningPerAsker) {
            ASSERT_TRUE(told.waitFor([&] { return told.ran.size() == BeforeHooks::kRunningPerAsker; }));
        }
    }
    // Another user's lane is their own.
    EXPECT_TRUE(hooks.submit(Asker::user(1000), commands("hang")));
    const auto start = std::chrono::steady_clock::now();
    const std::optional<int> root = hooks.submit(Asker::instance(), commands("root"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    ASSERT_TRUE(root);
    ASSERT_TRUE(told.waitFor([&] { return told.serials.size() == 1; })) << "root's hooks did not end";
    EXPECT_EQ(told.serials[0], *root);

    // Those running and those waiting; the rest refused.
    EXPECT_EQ(queued, BeforeHooks::kRunningPerAsker + BeforeHooks::kWaitingPerAsker);
    size_t drops = 0;
    for (const auto& r : log.records())
        drops += r.text.find("Too many requests of user 65534 wait for their hooks") != std::string::npos ? 1 : 0;
    EXPECT_EQ(drops, 1u);
    told.releaseAll();
    ASSERT_TRUE(told.waitFor([&] { return told.serials.size() == 2 + queued; }, 10s));
    hooks.stop();
}

// A hook that never ends holds up the stop only for the grace, and what it
// preceded is not sent.
TEST(BeforeHooks, StopEndsAHungHookWithinTheGrace)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.valid());
    std::atomic<int> told{0};
    BeforeHooks hooks([&](int) { ++told; });
    ASSERT_TRUE(hooks.submit(Asker::instance(), commands("echo $$ > " + dir.file("pid") + "; exec sleep 1000")));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (dir.read("pid").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(dir.read("pid").empty());
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    hooks.stop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, RunningHooks::kStopGrace - 100ms);
    EXPECT_LT(took, RunningHooks::kStopGrace + RunningHooks::kTermGrace + 2s);
    EXPECT_EQ(told.load(), 0);
    EXPECT_FALSE(hooks.submit(Asker::instance(), commands()));
    bool named = false;
    for (const auto& r : log.records())
        named = named || r.text == "Hook /Events/key still runs at shut-down after 3 s, ending it";
    EXPECT_TRUE(named);
}
