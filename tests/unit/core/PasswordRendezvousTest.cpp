/*
 * Tests that a PasswordRendezvous wait ends on an answer or as soon as any of the asker's stop
 * sources is stopped. Each asker waits on an async task while the test answers or stops, and
 * kGenerous bounds how long the test waits for the task.
 */
#include "core/PasswordRendezvous.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {
// Far beyond any scheduling delay, far below the wait's own limit: a wait
// that ends within it was ended by the stop.
constexpr std::chrono::seconds kGenerous(20);
// The wait's own time limit; a wait ended by it would fail the test through kGenerous first.
constexpr std::chrono::seconds kLimit(120);
}  // namespace

TEST(PasswordRendezvous, AnyOfTheAskersStopsEndsTheWaitAndALateAnswerIsHarmless)
{
    for (const bool stopFirst : {false, true}) {
        SCOPED_TRACE(stopFirst ? "stopped before the wait" : "stopped while it waits or is about to");
        auto rendezvous = std::make_shared<PasswordRendezvous>();
        StopSource unused;
        StopSource stop;
        if (stopFirst)
            stop.requestStop();
        wxString answer = "unchanged";
        auto asker = std::async(std::launch::async,
                                [&] { return rendezvous->wait(answer, kLimit, {&unused, nullptr, &stop}); });
        stop.requestStop();
        ASSERT_EQ(asker.wait_for(kGenerous), std::future_status::ready);
        EXPECT_FALSE(asker.get());
        // The stopped wait returned false and must not write this later answer into the caller's
        // string.
        rendezvous->answer("late");
        EXPECT_EQ(answer, "unchanged");
    }
}

TEST(PasswordRendezvous, AnAnswerEndsTheWaitOfAnAskerWithStops)
{
    auto rendezvous = std::make_shared<PasswordRendezvous>();
    StopSource stop;
    wxString answer;
    auto asker = std::async(std::launch::async, [&] { return rendezvous->wait(answer, kLimit, {&stop}); });
    // The answer may arrive before or after the asker starts waiting; either order must end the
    // wait with true.
    rendezvous->answer("secret");
    ASSERT_EQ(asker.wait_for(kGenerous), std::future_status::ready);
    EXPECT_TRUE(asker.get());
    EXPECT_EQ(answer, "secret");
}
