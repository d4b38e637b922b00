#pragma once

#include "core/EventBindings.h"

#include <wx/event.h>

#include <functional>
#include <vector>

// A handler table bound on the event bus for as long as this lives: the
// destructor unbinds it, so no handler outlives its owner's subscription.
// Movable, so an owner may subscribe later than its construction; not
// copyable, so the table is unbound once. The bus must outlive it.
class EventSubscription {
public:
    EventSubscription() = default;
    template <class Owner>
    EventSubscription(wxEvtHandler& bus, Owner* owner, const std::vector<EventBinding<Owner>>& table)
    {
        bindEvents(bus, owner, table);
        unbind_ = [&bus, owner, table] { unbindEvents(bus, owner, table); };
    }
    ~EventSubscription();

    EventSubscription(EventSubscription&& other) noexcept;
    EventSubscription& operator=(EventSubscription&& other) noexcept;
    EventSubscription(const EventSubscription&) = delete;
    EventSubscription& operator=(const EventSubscription&) = delete;

    // Unbinds now; the destructor then has nothing left to do.
    void reset();
    bool active() const { return static_cast<bool>(unbind_); }

private:
    std::function<void()> unbind_;
};
