#pragma once

#include "core/EventSubscription.h"

#include <wx/event.h>
#include <wx/string.h>

#include <initializer_list>
#include <vector>

class Application;

// The main thread's handlers of the lookup switches: each writes its setting
// and starts or stops the lookup services it names, before it returns.
class LookupToggles {
public:
    explicit LookupToggles(Application& config);
    LookupToggles(const LookupToggles&) = delete;
    LookupToggles& operator=(const LookupToggles&) = delete;

    // Binds the handlers at start-up; unbinds them at clean-up.
    void bind(wxEvtHandler& bus);
    void unbind();

private:
    using Binding = EventBinding<LookupToggles>;
    static const std::vector<Binding>& bindings();

    void handleToggleAutoFind(wxThreadEvent& event);
    void handleToggleReverseLookup(wxThreadEvent& event);
    void handleToggleSSLReverseLookup(wxThreadEvent& event);
    void handleAutoFindOff(wxThreadEvent& event);

    // Writes the setting and starts or stops each named service to match,
    // as the event's int asks (LookupStateControlEvent's kSwitch values).
    void switchLookup(wxThreadEvent& event, const wxString& key, bool def,
                      std::initializer_list<const char*> services);

    Application& config_;
    // Last, so it is unbound before the rest goes.
    EventSubscription subscription_;
};
