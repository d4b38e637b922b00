/*
 * Checks a shared single-take holder. Copies and assignments of one holder share its object and
 * identity, and the first take from any of them moves the object out and leaves every copy empty.
 * An object no one took is destroyed with the last copy.
 */
#include "core/TakeOnce.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace {

// Counts its own destruction through the given counter, so a test can see exactly when the held
// object dies.
struct Counted {
    explicit Counted(int* destroyed) : destroyed_(destroyed) {}
    ~Counted() { ++*destroyed_; }
    int* destroyed_;
};

TEST(TakeOnce, OnlyTheFirstTakeOfAnyCopyGetsTheObject)
{
    int destroyed = 0;
    TakeOnce<Counted> original(std::make_unique<Counted>(&destroyed));
    TakeOnce<Counted> copy = original;
    TakeOnce<Counted> assigned;
    assigned = copy;
    EXPECT_EQ(original.identity(), assigned.identity());

    std::unique_ptr<Counted> taken = copy.take();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(original.take(), nullptr);
    EXPECT_EQ(assigned.take(), nullptr);
    EXPECT_EQ(copy.take(), nullptr);
    // Still zero: the taken object now lives in `taken`, not in any holder.
    EXPECT_EQ(destroyed, 0);
}

TEST(TakeOnce, WhatNobodyTookGoesWithTheLastCopy)
{
    int destroyed = 0;
    {
        auto copy = std::make_unique<TakeOnce<Counted>>();
        {
            TakeOnce<Counted> original(std::make_unique<Counted>(&destroyed));
            *copy = original;
        }
        EXPECT_EQ(destroyed, 0);
        copy.reset();
        EXPECT_EQ(destroyed, 1);
    }
    {
        // A taken object is the taker's; the holders let it be.
        std::unique_ptr<Counted> taken;
        {
            TakeOnce<Counted> holder(std::make_unique<Counted>(&destroyed));
            taken = holder.take();
        }
        EXPECT_EQ(destroyed, 1);
    }
    EXPECT_EQ(destroyed, 2);
}

TEST(TakeOnce, EmptyHoldersGiveNothing)
{
    TakeOnce<Counted> none;
    TakeOnce<Counted> fromNull{std::unique_ptr<Counted>()};
    EXPECT_EQ(none.take(), nullptr);
    EXPECT_EQ(fromNull.take(), nullptr);
    EXPECT_EQ(none.identity(), nullptr);
}

}  // namespace
