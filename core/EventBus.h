#pragma once

#include <wx/app.h>
#include <wx/event.h>
#include <wx/log.h>
#include <wx/any.h>

#include <optional>

// The one way to put an application event on the bus: a heap wxThreadEvent
// queued on the application object. Safe from any thread.
namespace eventbus {

inline void queue(wxThreadEvent* event)
{
    wxEvtHandler* app = wxTheApp;
    if (app == nullptr) {
        delete event;  // no application: nothing could handle it
        return;
    }
    wxQueueEvent(app, event);
}

inline void post(int id)
{
    queue(new wxThreadEvent(wxEVT_THREAD, id));
}

inline void postInt(int id, long value)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    event->SetInt(static_cast<int>(value));
    queue(event);
}

inline void postString(int id, const wxString& text)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    event->SetString(text.Clone());
    queue(event);
}

// For the control request whose tag the event carries (0: none), so that
// what the event leads to answers that request alone. requestTag() reads it.
// `value` goes in the event's int.
template <class T>
void postPayloadFor(long requestTag, int id, const T& payload, int value = 0)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    event->SetPayload(payload);
    event->SetInt(value);
    event->SetExtraLong(requestTag);
    queue(event);
}

template <class T>
void postPayload(int id, const T& payload, int value = 0)
{
    postPayloadFor(0, id, payload, value);
}

inline long requestTag(const wxThreadEvent& event)
{
    return event.GetExtraLong();
}

// Runs an event's handlers now, on the main thread that calls it: for a
// step whose outcome its caller answers with (a configuration change of a
// control request). Events those handlers post still go through the queue.
inline void process(wxThreadEvent& event)
{
    if (wxTheApp != nullptr)
        wxTheApp->ProcessEvent(event);
}

template <class T>
void processPayload(int id, const T& payload, int value = 0)
{
    wxThreadEvent event(wxEVT_THREAD, id);
    event.SetPayload(payload);
    event.SetInt(value);
    process(event);
}

namespace detail {
// wxThreadEvent keeps its wxAny protected; this reaches it without a cast.
struct PayloadAccess : wxThreadEvent {
    static const wxAny& of(const wxThreadEvent& event) { return event.*(&PayloadAccess::m_payload); }
};
}  // namespace detail

// Payload type check: an event from outside (the "EVT" request) may carry
// another class than the handler expects. Such an event is ignored.
template <class T>
bool takePayload(const wxThreadEvent& event, T& out)
{
    const wxAny& any = detail::PayloadAccess::of(event);
    if (any.IsNull() || !any.CheckType<T>()) {
        wxLogError("Event %d carries no payload of the expected class, ignored", event.GetId());
        return false;
    }
    out = any.As<T>();
    return true;
}

// The payload when it is of class T, else none; logs nothing, for a handler
// that takes one of several classes.
template <class T>
std::optional<T> payloadOf(const wxThreadEvent& event)
{
    const wxAny& any = detail::PayloadAccess::of(event);
    if (any.IsNull() || !any.CheckType<T>())
        return std::nullopt;
    return any.As<T>();
}

}  // namespace eventbus
