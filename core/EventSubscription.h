#pragma once

#include <wx/event.h>

#include <functional>
#include <vector>

// One thread event of a handler class and the member that handles it.
template <class Owner>
struct EventBinding {
    int id;
    void (Owner::*handler)(wxThreadEvent&);
};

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
        for (const EventBinding<Owner>& b : table)
            bus.Bind(wxEVT_THREAD, b.handler, owner, b.id);
        unbind_ = [&bus, owner, table] {
            for (const EventBinding<Owner>& b : table)
                bus.Unbind(wxEVT_THREAD, b.handler, owner, b.id);
        };
    }
    ~EventSubscription();

    EventSubscription(EventSubscription&& other) noexcept;
    EventSubscription& operator=(EventSubscription&& other) noexcept;
    EventSubscription(const EventSubscription&) = delete;
    EventSubscription& operator=(const EventSubscription&) = delete;

    // Unbinds now; the destructor then has nothing left to do.
    void reset();
    // Forgets the table without unbinding it, for a bus that has already gone.
    void release() { unbind_ = nullptr; }
    bool active() const { return static_cast<bool>(unbind_); }

private:
    std::function<void()> unbind_;
};
