#include "link/InlineHandOff.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

enum class Step { Begin, End, MayTake, Takes, Idle };

struct Case {
    Step step;
    bool arg;       // Begin: nothing queued; MayTake: items queued
    bool expected;  // for Begin and MayTake
    const char* what;
};

}  // namespace

// One sequence through every state: a producer goes inline only with nothing
// ahead of it, and the worker never takes while a producer is inline.
TEST(InlineHandOff, AProducerGoesInlineOnlyWithNothingAheadAndTheWorkerWaitsForIt)
{
    const std::vector<Case> steps = {
        {Step::MayTake, false, false, "nothing queued: nothing to take"},
        {Step::Begin, false, false, "items queued: the producer queues behind them"},
        {Step::Begin, true, true, "idle: the producer goes inline"},
        {Step::Begin, true, false, "a second producer queues"},
        {Step::MayTake, true, false, "the worker waits for the producer inline"},
        {Step::End, false, false, ""},
        {Step::MayTake, true, true, "the inline one ended: the worker takes"},
        {Step::Takes, false, false, ""},
        {Step::Begin, true, false, "the worker is busy: the producer queues"},
        {Step::Idle, false, false, ""},
        {Step::Begin, true, true, "the worker is idle again"},
        {Step::End, false, false, ""},
        {Step::MayTake, true, true, "all ended"},
    };
    InlineHandOff h;
    for (const Case& c : steps) {
        switch (c.step) {
        case Step::Begin:
            EXPECT_EQ(h.beginInline(c.arg), c.expected) << c.what;
            break;
        case Step::End:
            h.endInline();
            break;
        case Step::MayTake:
            EXPECT_EQ(h.workerMayTake(c.arg), c.expected) << c.what;
            break;
        case Step::Takes:
            h.workerTakes();
            break;
        case Step::Idle:
            h.workerIdle();
            break;
        }
        EXPECT_FALSE(c.step == Step::End && h.inlineRunning());
    }
}
