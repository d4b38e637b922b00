/*
 * Checks how EndpointRequeue holds an endpoint's traffic after a cancel. cancelled() records what
 * is still at the server, and answered() marks each entry to go again (true) or to be dropped
 * (false). hold() queues new requests in the meantime. Once nothing is awaited, claimTurn() admits
 * one sender, which pulls entries through nextToSend() until it returns empty; that releases the
 * endpoint. forget(), giveUpWaiting() and clear() drop entries early.
 */
#include "usbip/EndpointRequeue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Both hold 0, but they are distinct objects, so an endpoint on deviceB differs from one on
// deviceA only by address.
const int deviceA = 0;
const int deviceB = 0;
const EndpointRequeue::Endpoint OUT1{&deviceA, 0x01};
const EndpointRequeue::Endpoint IN1{&deviceA, 0x81};
const EndpointRequeue::Clock::time_point T0{};

// Everything the turn sends, in order.
std::vector<uint32_t> drain(EndpointRequeue& q, const EndpointRequeue::Endpoint& ep)
{
    std::vector<uint32_t> sent;
    if (!q.claimTurn(ep))
        return sent;
    // The cap of 100 stops a queue that never runs dry from hanging the test.
    for (int i = 0; i < 100; ++i) {
        auto next = q.nextToSend(ep);
        if (!next)
            break;
        sent.push_back(*next);
    }
    return sent;
}

}  // namespace

// Requests 1 to 6 went out (orders 1 to 6); 3 was unlinked. New requests 7
// and 8 wait; 1, 2 and 4 come back cancelled, 5 completed, 6 moved data.
TEST(EndpointRequeue, RequestsEndedByACancelGoAgainBeforeTheNewOnes)
{
    EndpointRequeue q;
    EXPECT_FALSE(q.holding(OUT1));
    q.cancelled(OUT1, {{1, 1}, {2, 2}, {4, 4}, {5, 5}, {6, 6}}, T0);
    EXPECT_TRUE(q.holding(OUT1));
    EXPECT_FALSE(q.holding(IN1)) << "another endpoint goes on";
    EXPECT_FALSE(q.holding({&deviceB, 0x01})) << "another device goes on";
    EXPECT_TRUE(q.hold(OUT1, {8, 8}));
    EXPECT_TRUE(q.hold(OUT1, {7, 7}));

    q.answered(OUT1, 4, true);
    q.answered(OUT1, 5, false);
    q.answered(OUT1, 1, true);
    // A claim fails while any answer is pending, so drain returns empty here without calling
    // nextToSend.
    EXPECT_FALSE(q.claimTurn(OUT1)) << "2 and 6 are still awaited";
    EXPECT_EQ(drain(q, OUT1), std::vector<uint32_t>());
    q.answered(OUT1, 6, false);
    EXPECT_FALSE(q.awaited(OUT1, 6));
    q.answered(OUT1, 2, true);
    q.answered(OUT1, 2, true);  // a second answer changes nothing
    EXPECT_TRUE(q.claimTurn(OUT1));
    // A second claim fails while the first turn is still running.
    EXPECT_FALSE(q.claimTurn(OUT1)) << "one sender at a time";
    EXPECT_EQ(q.nextToSend(OUT1), 1u);
    // A hold during the turn is queued behind the requests already held.
    EXPECT_TRUE(q.hold(OUT1, {9, 9})) << "still queued behind the turn";
    std::vector<uint32_t> rest;
    while (auto next = q.nextToSend(OUT1))
        rest.push_back(*next);
    // Requests answered with true go first (1, 2, 4); 5 and 6, answered false, are dropped. The
    // held ones follow in order 7, 8, 9, though 8 was held before 7.
    EXPECT_EQ(rest, (std::vector<uint32_t>{2, 4, 7, 8, 9}));
    EXPECT_FALSE(q.holding(OUT1)) << "the endpoint is its own again";
}

TEST(EndpointRequeue, UnlinksCancelsAndEndsDuringTheWait)
{
    EndpointRequeue q;
    {
        SCOPED_TRACE("an unlinked request is neither awaited nor sent");
        q.cancelled(OUT1, {{1, 1}, {2, 2}}, T0);
        EXPECT_TRUE(q.hold(OUT1, {3, 3}));
        q.forget(OUT1, 1);
        q.forget(OUT1, 3);
        q.answered(OUT1, 2, true);
        EXPECT_EQ(drain(q, OUT1), std::vector<uint32_t>{2});
        EXPECT_FALSE(q.holding(OUT1));
    }
    {
        SCOPED_TRACE("a cancel during the turn stops it until its own answers are in");
        q.cancelled(OUT1, {{1, 1}}, T0);
        q.hold(OUT1, {5, 5});
        q.hold(OUT1, {6, 6});
        q.answered(OUT1, 1, true);
        ASSERT_TRUE(q.claimTurn(OUT1));
        EXPECT_EQ(q.nextToSend(OUT1), 1u);
        // A new cancel mid-turn makes nextToSend return empty until 1 is answered again, while 6
        // stays held.
        q.cancelled(OUT1, {{1, 1}}, T0);  // 5 was unlinked once 1 had gone again
        q.forget(OUT1, 5);
        EXPECT_FALSE(q.nextToSend(OUT1));
        EXPECT_TRUE(q.holding(OUT1));
        q.answered(OUT1, 1, true);
        EXPECT_EQ(drain(q, OUT1), (std::vector<uint32_t>{1, 6}));
        EXPECT_FALSE(q.holding(OUT1));
    }
    {
        SCOPED_TRACE("a cancel with nothing else at the server holds nothing");
        q.cancelled(OUT1, {}, T0);
        EXPECT_FALSE(q.holding(OUT1));
    }
    {
        SCOPED_TRACE("answers that never come are waited for a bounded time after the last cancel");
        q.cancelled(OUT1, {{1, 1}, {2, 2}}, T0);
        q.hold(OUT1, {3, 3});
        q.cancelled(OUT1, {{2, 2}}, T0 + std::chrono::seconds(5));
        // The wait runs from the last cancel at T0+5s, so T0+kMaxWait is still too early.
        EXPECT_FALSE(q.giveUpWaiting(OUT1, T0 + EndpointRequeue::kMaxWait));
        EXPECT_TRUE(q.giveUpWaiting(OUT1, T0 + std::chrono::seconds(5) + EndpointRequeue::kMaxWait));
        EXPECT_FALSE(q.awaited(OUT1, 2));
        // Giving up drops 1 and 2 unanswered, so only the held 3 is sent.
        EXPECT_EQ(drain(q, OUT1), std::vector<uint32_t>{3});
        q.answered(OUT1, 1, true);  // late: goes to the kernel
        EXPECT_FALSE(q.holding(OUT1));
    }
    {
        SCOPED_TRACE("the queue is bounded; a device that goes leaves nothing");
        q.cancelled(OUT1, {{0, 1}}, T0);
        for (uint32_t i = 0; i < EndpointRequeue::kMaxWaiting; ++i)
            ASSERT_TRUE(q.hold(OUT1, {i + 1, i + 2}));
        // With kMaxWaiting requests held, the next hold is refused.
        EXPECT_FALSE(q.hold(OUT1, {99999, 99999}));
        q.clear();
        EXPECT_FALSE(q.holding(OUT1));
        EXPECT_FALSE(q.awaited(OUT1, 1));
    }
}
