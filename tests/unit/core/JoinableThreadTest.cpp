#include "core/JoinableThread.h"

#include <gtest/gtest.h>

#include <wx/log.h>

#include <malloc.h>

#include <future>
#include <memory>
#include <system_error>

namespace {

// Log level raised for the test: a thread's log call still asks the library
// whether it may log (which makes the thread's log state), but no record is
// kept, so the heap holds only that state.
class QuietLog {
public:
    QuietLog() : previous_(wxLog::GetLogLevel()) { wxLog::SetLogLevel(wxLOG_Error); }
    ~QuietLog() { wxLog::SetLogLevel(previous_); }

private:
    wxLogLevel previous_;
};

void logOnAThreadOfItsOwn(int i)
{
    JoinableThread thread([i] { wxLogMessage("line %d", i); });
    thread.join();
}

}  // namespace

// A std::thread that logs leaves about 1.7 kB behind for good.
TEST(JoinableThread, ThreadsThatLogAndEndLeaveNoMemoryBehind)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ASan or TSan build: its allocator does not feed mallinfo2, so the figure cannot move";
#endif
    QuietLog quiet;
    logOnAThreadOfItsOwn(0);
    const size_t before = mallinfo2().uordblks;
    constexpr int kThreads = 2000;
    for (int i = 1; i <= kThreads; ++i)
        logOnAThreadOfItsOwn(i);
    const size_t after = mallinfo2().uordblks;
    EXPECT_LT(after, before + kThreads * 100) << (after - before) / kThreads << " bytes a thread";
}

TEST(JoinableThread, RunsAMoveOnlyBodyWithItsArguments)
{
    int seen = 0;
    JoinableThread thread([owned = std::make_unique<int>(5)](int* out, int add) { *out = *owned + add; }, &seen, 2);
    EXPECT_TRUE(thread.joinable());
    thread.join();
    EXPECT_FALSE(thread.joinable());
    EXPECT_EQ(seen, 7);
}

// As std::thread: the wait is refused with an error, and the thread's object
// (which the calling thread runs in) stays whole for its owner to join.
TEST(JoinableThread, JoiningItselfThrowsAndLeavesTheThreadToItsOwner)
{
    JoinableThread thread;
    std::promise<void> assigned;
    std::future<void> ready = assigned.get_future();
    std::error_code refused;
    bool stillJoinable = false;
    thread = JoinableThread([&] {
        ready.wait();
        try {
            thread.join();
        } catch (const std::system_error& e) {
            refused = e.code();
        }
        stillJoinable = thread.joinable();
    });
    assigned.set_value();
    thread.join();
    EXPECT_EQ(refused, std::errc::resource_deadlock_would_occur);
    EXPECT_TRUE(stillJoinable);
    EXPECT_FALSE(thread.joinable());
}
