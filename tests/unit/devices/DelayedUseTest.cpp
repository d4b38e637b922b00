#include "core/EventIds.h"
#include "core/DeviceRequest.h"
#include "devices/DelayedUse.h"

#include "BusRecorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;

TEST(DelayedUse, NoWaitPostsAtOnceAndAWaitPostsWhenItsTimeIsUp)
{
    BusRecorder bus{ID_USE_DEVICE};
    DelayedUse delayed(10ms);
    delayed.useAfter(1, 2, 0, Asker::instance());
    delayed.useAfter(3, 2, -5, Asker::user(65534));
    EXPECT_EQ(delayed.waiting(), 0u);
    wxTheApp->ProcessPendingEvents();
    ASSERT_EQ(bus.count(ID_USE_DEVICE), 2u);
    // The use is asked for on behalf of whoever the wait was for.
    const auto asked = bus.payloads<DeviceRequest>(ID_USE_DEVICE);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].asker, Asker::instance());
    EXPECT_EQ(asked[1].asker, Asker::user(65534));

    const auto start = std::chrono::steady_clock::now();
    delayed.useAfter(7, 4, 5, Asker::instance());
    EXPECT_EQ(delayed.waiting(), 1u);
    ASSERT_TRUE(pumpUntil([&] { return bus.count(ID_USE_DEVICE) == 3; }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    const auto uses = bus.payloads<DeviceRequest>(ID_USE_DEVICE);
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
        delayed.useAfter(1, 1, 3600, Asker::instance());
        delayed.useAfter(2, 1, 3600, Asker::instance());
        EXPECT_EQ(delayed.waiting(), 2u);
        delayed.stop();
        EXPECT_EQ(delayed.waiting(), 0u);
        delayed.useAfter(3, 1, 0, Asker::instance());
        delayed.useAfter(4, 1, 3600, Asker::instance());
        EXPECT_EQ(delayed.waiting(), 0u);

        DelayedUse dropped(1s);
        dropped.useAfter(5, 1, 3600, Asker::instance());
    }  // the destructor ends the remaining wait
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    pumpFor(20ms);
    EXPECT_EQ(bus.count(ID_USE_DEVICE), 0u);
}

namespace {
size_t threadsOfThisProcess()
{
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        count += entry.is_directory() ? 1 : 0;
    return count;
}
}  // namespace

// Retries a server provokes cannot pile up: a device has one delayed use
// waiting however often it is asked for, and every wait shares one thread.
TEST(DelayedUse, OneWaitPerDeviceAndOneThreadForAll)
{
    BusRecorder bus{ID_USE_DEVICE};
    DelayedUse delayed(10ms);
    // A sanitizer's runtime starts a thread of its own at the first thread made.
    std::thread([] {}).join();
    const size_t before = threadsOfThisProcess();
    for (int i = 0; i < 1200; ++i)
        delayed.useAfter(7, 4, 5, Asker::instance());
    for (uint32_t address = 100; address < 300; ++address)
        delayed.useAfter(address, 4, 5, Asker::instance());
    delayed.postAfter(50ms, [] {});
    EXPECT_EQ(delayed.waiting(), 202u);
    EXPECT_LE(threadsOfThisProcess(), before + 1);
    ASSERT_TRUE(pumpUntil([&] { return delayed.waiting() == 0 && bus.count(ID_USE_DEVICE) == 201; }, 5s));
    pumpFor(100ms);
    EXPECT_EQ(bus.count(ID_USE_DEVICE), 201u);
    // Once its use was made, the device may wait again.
    delayed.useAfter(7, 4, 1, Asker::instance());
    EXPECT_EQ(delayed.waiting(), 1u);
}
