// The hooks before a use or a release run off the caller's thread, a bounded
// number for each asker; the request is handed back for sending once they
// have ended, and only while it is still the device's latest.
#include "devices/BeforeHooks.h"

#include "DeviceTestApplication.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Moment = ClientHooks::Moment;

namespace {

BeforeHooks::Request request(HookAsker asker, Moment moment, uint16_t connectionId, uint32_t address,
                             const std::string& command = "c")
{
    BeforeHooks::Request r;
    r.asker = asker;
    r.moment = moment;
    r.connectionId = connectionId;
    r.address = address;
    if (!command.empty())
        r.commands.emplace_back("/Events/key", command);
    return r;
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
        [&told, hangs](const wxString&, const wxString& command, const ClientHooks::Track&) {
            std::unique_lock<std::mutex> lock(told.mutex);
            told.ran.push_back(command.ToStdString());
            told.changed.notify_all();
            if (command == hangs)
                told.changed.wait(lock, [&] { return told.release; });
        });
}

} // namespace

// Another user's requests, more than its share, each with a hook that does
// not end: the caller never waits, the excess is dropped and logged once,
// and root's own request still has its hook run and is handed back.
TEST(BeforeHooks, AnotherUsersHungHooksNeverHoldUpRootsRequest)
{
    Told told;
    auto owned = telling(told, "hang");
    BeforeHooks& hooks = *owned;
    LogCapture log;
    std::vector<BeforeHooks::Outcome> outcomes;
    for (uint32_t a = 1; a <= 30; ++a) {
        outcomes.push_back(hooks.submit(request(HookAsker::OtherUser, Moment::BeforeBind, 1, a, "hang")));
        // The first ones are taken to run before more come.
        if (a == BeforeHooks::kRunningPerAsker) {
            ASSERT_TRUE(told.waitFor([&] { return told.ran.size() == BeforeHooks::kRunningPerAsker; }));
        }
    }
    const auto start = std::chrono::steady_clock::now();
    const BeforeHooks::Outcome root = hooks.submit(request(HookAsker::Instance, Moment::BeforeBind, 2, 5, "root"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    EXPECT_EQ(root, BeforeHooks::Outcome::Queued);
    ASSERT_TRUE(told.waitFor([&] { return told.serials.size() == 1; })) << "root's request was not handed back";
    const std::optional<BeforeHooks::Request> taken = hooks.take(told.serials[0]);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->address, 5u);
    EXPECT_EQ(taken->connectionId, 2);
    EXPECT_FALSE(hooks.take(told.serials[0])) << "handed back twice";

    ASSERT_TRUE(told.waitFor([&] { return told.ran.size() == 1 + BeforeHooks::kRunningPerAsker; }));
    size_t queued = 0;
    for (BeforeHooks::Outcome o : outcomes)
        queued += o == BeforeHooks::Outcome::Queued ? 1 : 0;
    // Those running and those waiting; the rest dropped.
    EXPECT_EQ(queued, BeforeHooks::kRunningPerAsker + BeforeHooks::kWaitingPerAsker);
    size_t drops = 0;
    for (const auto& r : log.records())
        drops += r.text.find("Too many requests wait for their hooks for other users") != std::string::npos ? 1 : 0;
    EXPECT_EQ(drops, 1u);
    told.releaseAll();
    ASSERT_TRUE(told.waitFor([&] { return told.serials.size() == 1 + queued; }, 10s));
    hooks.stop();
}

// What comes of a second request for a device whose first request's hook
// still runs: the same request of the same asker joins it, the other one
// takes its place; another asker's request neither joins nor replaces it,
// whichever asker comes first.
TEST(BeforeHooks, ALaterRequestOfTheSameAskerDecidesWhatIsSent)
{
    constexpr HookAsker kRoot = HookAsker::Instance;
    constexpr HookAsker kOther = HookAsker::OtherUser;
    struct Case {
        const char* name;
        HookAsker firstAsker;
        Moment first;
        HookAsker secondAsker;
        Moment second;
        const char* secondCommand;  // "" for no hook
        BeforeHooks::Outcome outcome;
        bool firstSent;
    };
    const Case cases[] = {
        {"use again", kOther, Moment::BeforeBind, kOther, Moment::BeforeBind, "c", BeforeHooks::Outcome::Joined, true},
        {"use again, no hook", kOther, Moment::BeforeBind, kOther, Moment::BeforeBind, "",
         BeforeHooks::Outcome::Joined, true},
        {"stop with its hook", kOther, Moment::BeforeBind, kOther, Moment::BeforeUnbind, "c",
         BeforeHooks::Outcome::Queued, false},
        {"stop without a hook", kOther, Moment::BeforeBind, kOther, Moment::BeforeUnbind, "",
         BeforeHooks::Outcome::SendNow, false},
        {"root's use after another user's", kOther, Moment::BeforeBind, kRoot, Moment::BeforeBind, "c",
         BeforeHooks::Outcome::Queued, true},
        {"root's use without a hook after another user's", kOther, Moment::BeforeBind, kRoot, Moment::BeforeBind, "",
         BeforeHooks::Outcome::SendNow, true},
        {"root's stop after another user's use", kOther, Moment::BeforeBind, kRoot, Moment::BeforeUnbind, "c",
         BeforeHooks::Outcome::Queued, true},
        {"another user's use after root's stop", kRoot, Moment::BeforeUnbind, kOther, Moment::BeforeBind, "c",
         BeforeHooks::Outcome::Queued, true},
        {"another user's use without a hook after root's stop", kRoot, Moment::BeforeUnbind, kOther,
         Moment::BeforeBind, "", BeforeHooks::Outcome::SendNow, true},
        {"another user's stop after root's use", kRoot, Moment::BeforeBind, kOther, Moment::BeforeUnbind, "c",
         BeforeHooks::Outcome::Queued, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Told told;
        auto owned = telling(told, "first");
        BeforeHooks& hooks = *owned;
        EXPECT_EQ(hooks.submit(request(c.firstAsker, c.first, 1, 5, "first")), BeforeHooks::Outcome::Queued);
        ASSERT_TRUE(told.waitFor([&] { return told.ran.size() == 1; }));
        EXPECT_EQ(hooks.submit(request(c.secondAsker, c.second, 1, 5, c.secondCommand)), c.outcome);
        told.releaseAll();
        const size_t serials = (c.firstSent ? 1 : 0) + (c.outcome == BeforeHooks::Outcome::Queued ? 1 : 0);
        if (serials != 0) {
            ASSERT_TRUE(told.waitFor([&] { return told.serials.size() == serials; }));
        }
        ASSERT_TRUE(told.waitFor([&] { return hooks.pending() == 0; }));
        std::set<std::pair<HookAsker, Moment>> sent;
        for (int serial : told.serials)
            if (auto r = hooks.take(serial))
                sent.emplace(r->asker, r->moment);
        std::set<std::pair<HookAsker, Moment>> expected;
        if (c.firstSent)
            expected.emplace(c.firstAsker, c.first);
        if (c.outcome == BeforeHooks::Outcome::Queued)
            expected.emplace(c.secondAsker, c.second);
        EXPECT_EQ(sent, expected);
    }
}

// Another user's request for root's device while the other users' lane is
// full is dropped, and root's request for the device still goes.
TEST(BeforeHooks, ADroppedRequestOfAnotherUserLeavesRootsInPlace)
{
    Told told;
    auto owned = telling(told, "hang");
    BeforeHooks& hooks = *owned;
    ASSERT_EQ(hooks.submit(request(HookAsker::Instance, Moment::BeforeUnbind, 2, 5, "root")),
              BeforeHooks::Outcome::Queued);
    for (uint32_t a = 1; a <= BeforeHooks::kRunningPerAsker + BeforeHooks::kWaitingPerAsker; ++a) {
        hooks.submit(request(HookAsker::OtherUser, Moment::BeforeBind, 1, a, "hang"));
        if (a == BeforeHooks::kRunningPerAsker) {
            ASSERT_TRUE(told.waitFor([&] { return told.ran.size() >= BeforeHooks::kRunningPerAsker; }));
        }
    }
    EXPECT_EQ(hooks.submit(request(HookAsker::OtherUser, Moment::BeforeBind, 2, 5, "c")),
              BeforeHooks::Outcome::Dropped);
    ASSERT_TRUE(told.waitFor([&] { return told.serials.size() == 1; })) << "root's request was not handed back";
    const std::optional<BeforeHooks::Request> taken = hooks.take(told.serials[0]);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->moment, Moment::BeforeUnbind);
    EXPECT_EQ(taken->address, 5u);
    told.releaseAll();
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
    ASSERT_EQ(hooks.submit(request(HookAsker::Instance, Moment::BeforeBind, 1, 5,
                                   "echo $$ > " + dir.file("pid") + "; exec sleep 1000")),
              BeforeHooks::Outcome::Queued);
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
    EXPECT_EQ(hooks.submit(request(HookAsker::Instance, Moment::BeforeBind, 1, 6)), BeforeHooks::Outcome::Dropped);
    bool named = false;
    for (const auto& r : log.records())
        named = named || r.text == "Hook /Events/key still runs at shut-down after 3 s, ending it";
    EXPECT_TRUE(named);
}
