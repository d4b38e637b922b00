#pragma once

#include <wx/event.h>

#include <vector>

// A handler class's thread events, listed once and bound or unbound as a
// whole on the event bus.
template <class Owner>
struct EventBinding {
    int id;
    void (Owner::*handler)(wxThreadEvent&);
};

template <class Owner>
void bindEvents(wxEvtHandler& bus, Owner* owner, const std::vector<EventBinding<Owner>>& table)
{
    for (const EventBinding<Owner>& b : table)
        bus.Bind(wxEVT_THREAD, b.handler, owner, b.id);
}

template <class Owner>
void unbindEvents(wxEvtHandler& bus, Owner* owner, const std::vector<EventBinding<Owner>>& table)
{
    for (const EventBinding<Owner>& b : table)
        bus.Unbind(wxEVT_THREAD, b.handler, owner, b.id);
}
