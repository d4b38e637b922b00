/*
 * Tests EventSubscription, which binds a table of EventBinding entries, mapping event ids to
 * member handlers, on the app for one object and unbinds them when it ends. Events are queued with
 * eventbus::post and delivered by draining the app's pending events. The tests cover a
 * subscription's lifetime, events still queued when it ends, moves that hand over its single
 * unbinding, and assignment over an active subscription.
 */
#include "core/EventBus.h"
#include "core/EventSubscription.h"

#include <gtest/gtest.h>

#include <wx/app.h>

#include <utility>
#include <vector>

namespace {
// The ids the Counter table binds; a posted one reaches a Counter only while a subscription holds
// the table.
constexpr int kFirstId = 9001;
constexpr int kSecondId = 9002;

// Counts the events of its table that reach it.
struct Counter {
    int first = 0;
    int second = 0;
    void onFirst(wxThreadEvent& event)
    {
        ++first;
        // Skip lets the event go on to any other handler bound for the same id.
        event.Skip();
    }
    void onSecond(wxThreadEvent& event)
    {
        ++second;
        event.Skip();
    }
    static const std::vector<EventBinding<Counter>>& table()
    {
        // A function-local static, so every subscription shares this one vector, built on the
        // first call.
        static const std::vector<EventBinding<Counter>> bindings = {
            {kFirstId, &Counter::onFirst},
            {kSecondId, &Counter::onSecond},
        };
        return bindings;
    }
};

void postBothAndDispatch()
{
    eventbus::post(kFirstId);
    eventbus::post(kSecondId);
    // At most ten rounds, so the test cannot loop forever if handling keeps queuing events; with
    // nothing pending the loop stops at once.
    for (int i = 0; i < 10 && wxTheApp->HasPendingEvents(); ++i)
        wxTheApp->ProcessPendingEvents();
}
}  // namespace

TEST(EventSubscription, BindsForItsLifeAndUnbindsInItsDestructor)
{
    Counter counter;
    {
        EventSubscription subscription(*wxTheApp, &counter, Counter::table());
        EXPECT_TRUE(subscription.active());
        postBothAndDispatch();
        EXPECT_EQ(counter.first, 1);
        EXPECT_EQ(counter.second, 1);
    }
    // Queued after the subscription ended: no handler of the table runs.
    postBothAndDispatch();
    EXPECT_EQ(counter.first, 1);
    EXPECT_EQ(counter.second, 1);
}

TEST(EventSubscription, AnEventQueuedBeforeTheEndIsNotDeliveredAfterIt)
{
    Counter counter;
    {
        EventSubscription subscription(*wxTheApp, &counter, Counter::table());
        // Posted while bound but dispatched only after the subscription ended, so onFirst must not
        // run.
        eventbus::post(kFirstId);
    }
    for (int i = 0; i < 10 && wxTheApp->HasPendingEvents(); ++i)
        wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(counter.first, 0);
}

TEST(EventSubscription, AMoveHandsOverTheOneUnbinding)
{
    Counter counter;
    EventSubscription outer;
    EXPECT_FALSE(outer.active());
    {
        EventSubscription inner(*wxTheApp, &counter, Counter::table());
        outer = std::move(inner);
        EXPECT_FALSE(inner.active());
        EXPECT_TRUE(outer.active());
    }
    // The moved-from one ended without unbinding what it no longer holds.
    postBothAndDispatch();
    EXPECT_EQ(counter.first, 1);

    EventSubscription moved(std::move(outer));
    EXPECT_FALSE(outer.active());
    postBothAndDispatch();
    EXPECT_EQ(counter.first, 2);

    // reset unbinds at once; second stays at 2, one for each earlier dispatch made while bound.
    moved.reset();
    EXPECT_FALSE(moved.active());
    postBothAndDispatch();
    EXPECT_EQ(counter.first, 2);
    EXPECT_EQ(counter.second, 2);
}

TEST(EventSubscription, AssigningOverAnActiveOneUnbindsItsTable)
{
    Counter replaced;
    Counter current;
    EventSubscription subscription(*wxTheApp, &replaced, Counter::table());
    // Assigning over the active subscription unbinds the table for replaced, so only current
    // counts the dispatch.
    subscription = EventSubscription(*wxTheApp, &current, Counter::table());
    postBothAndDispatch();
    EXPECT_EQ(replaced.first, 0);
    EXPECT_EQ(current.first, 1);
}
