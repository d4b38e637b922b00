#pragma once

#include "core/EventBus.h"

#include <wx/app.h>
#include <wx/event.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

// Runs the main thread's part while a test waits: dispatches the pending bus
// events every few milliseconds until the condition holds or time is up.
inline bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        wxTheApp->ProcessPendingEvents();
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

inline void pumpFor(std::chrono::milliseconds duration)
{
    pumpUntil([] { return false; }, duration);
}

// Records copies of the bus events of the given ids as the main thread
// dispatches them, and passes each on. Bound last, so it sees them first.
class BusRecorder : public wxEvtHandler {
public:
    explicit BusRecorder(std::initializer_list<int> ids) : ids_(ids)
    {
        for (int id : ids_)
            wxTheApp->Bind(wxEVT_THREAD, &BusRecorder::onEvent, this, id);
    }
    ~BusRecorder() override
    {
        for (int id : ids_)
            wxTheApp->Unbind(wxEVT_THREAD, &BusRecorder::onEvent, this, id);
    }

    std::vector<const wxThreadEvent*> of(int id) const
    {
        std::vector<const wxThreadEvent*> out;
        for (const auto& e : events_)
            if (e->GetId() == id)
                out.push_back(e.get());
        return out;
    }
    // Payloads of one id (events carrying another class are skipped).
    template <class T>
    std::vector<T> payloads(int id) const
    {
        std::vector<T> out;
        for (const wxThreadEvent* e : of(id))
            if (std::optional<T> value = eventbus::payloadOf<T>(*e))
                out.push_back(*value);
        return out;
    }
    size_t count(int id) const { return of(id).size(); }
    void clear() { events_.clear(); }

private:
    void onEvent(wxThreadEvent& event)
    {
        events_.emplace_back(static_cast<wxThreadEvent*>(event.Clone()));
        event.Skip();
    }

    std::vector<int> ids_;
    std::vector<std::unique_ptr<wxThreadEvent>> events_;
};
