#include "core/EventIds.h"
#include "core/QualifiedAddressPayload.h"
#include "devices/DelayedUse.h"

#include "BusRecorder.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

TEST(DelayedUse, NoWaitPostsAtOnceAndAWaitPostsWhenItsTimeIsUp)
{
    BusRecorder bus{ID_USE_DEVICE};
    DelayedUse delayed(10ms);
    delayed.useAfter(1, 2, 0);
    delayed.useAfter(3, 2, -5);
    EXPECT_EQ(delayed.waiting(), 0u);
    wxTheApp->ProcessPendingEvents();
    ASSERT_EQ(bus.count(ID_USE_DEVICE), 2u);

    const auto start = std::chrono::steady_clock::now();
    delayed.useAfter(7, 4, 5);
    EXPECT_EQ(delayed.waiting(), 1u);
    ASSERT_TRUE(pumpUntil([&] { return bus.count(ID_USE_DEVICE) == 3; }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    const auto uses = bus.payloads<QualifiedAddressPayload>(ID_USE_DEVICE);
    EXPECT_EQ(uses[2].address, 7u);
    EXPECT_EQ(uses[2].connectionId, 4);
    EXPECT_TRUE(pumpUntil([&] { return delayed.waiting() == 0; }, 5s));
}

TEST(DelayedUse, StoppingEndsEveryWaitWithoutAUse)
{
    BusRecorder bus{ID_USE_DEVICE};
    const auto start = std::chrono::steady_clock::now();
    {
        DelayedUse delayed(1s);
        delayed.useAfter(1, 1, 3600);
        delayed.useAfter(2, 1, 3600);
        EXPECT_EQ(delayed.waiting(), 2u);
        delayed.stop();
        EXPECT_EQ(delayed.waiting(), 0u);
        delayed.useAfter(3, 1, 0);
        delayed.useAfter(4, 1, 3600);
        EXPECT_EQ(delayed.waiting(), 0u);

        DelayedUse dropped(1s);
        dropped.useAfter(5, 1, 3600);
    }  // the destructor ends the remaining wait
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    pumpFor(20ms);
    EXPECT_EQ(bus.count(ID_USE_DEVICE), 0u);
}
