/*
 * Unbinds a handler table at most once. The move operations take the unbind function from their
 * source and leave it empty, and reset clears it before running it.
 */
#include "core/EventSubscription.h"

#include <utility>

EventSubscription::~EventSubscription()
{
    reset();
}

EventSubscription::EventSubscription(EventSubscription&& other) noexcept : unbind_(std::exchange(other.unbind_, nullptr))
{
}

EventSubscription& EventSubscription::operator=(EventSubscription&& other) noexcept
{
    if (this != &other) {
        reset();
        unbind_ = std::exchange(other.unbind_, nullptr);
    }
    return *this;
}

void EventSubscription::reset()
{
    std::function<void()> unbind = std::exchange(unbind_, nullptr);
    if (unbind)
        unbind();
}
