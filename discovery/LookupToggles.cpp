#include "discovery/LookupToggles.h"

#include "core/Application.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/LookupStateControlEvent.h"

LookupToggles::LookupToggles(Application& config) : config_(config) {}

const std::vector<LookupToggles::Binding>& LookupToggles::bindings()
{
    static const std::vector<Binding> table = {
        {ID_TOGGLE_AUTO_FIND, &LookupToggles::handleToggleAutoFind},
        {ID_TOGGLE_REVERSE_LOOKUP, &LookupToggles::handleToggleReverseLookup},
        {ID_TOGGLE_SSL_REVERSE_LOOKUP, &LookupToggles::handleToggleSSLReverseLookup},
        {ID_AUTO_FIND_OFF, &LookupToggles::handleAutoFindOff},
    };
    return table;
}

void LookupToggles::bind(wxEvtHandler& bus)
{
    subscription_ = EventSubscription(bus, this, bindings());
}

void LookupToggles::unbind()
{
    subscription_.reset();
}

namespace {
using Control = LookupStateControlEvent;

// Runs the command on the named service now; true when it runs after it.
// A start that left it stopped gives its reason in `why`, if it has one.
bool commandService(const char* name, int32_t command, wxString* why = nullptr)
{
    Control control;
    control.name = name;
    control.command = command;
    wxThreadEvent event(wxEVT_THREAD, ID_LOOKUP_STATE_CONTROL);
    event.SetPayload(control);
    event.SetInt(Control::kNoService);
    eventbus::process(event);
    if (why != nullptr && why->empty())
        *why = event.GetString();
    return event.GetInt() == Control::kRuns;
}
}  // namespace

// What runs follows what is asked, whatever the setting read: a toggle
// turns on unless the setting is on and every service runs, and "on" starts
// a service that stopped. The services change only once the file holds the
// setting: a change it refused changes nothing.
void LookupToggles::switchLookup(wxThreadEvent& event, const wxString& key, bool def,
                                 std::initializer_list<const char*> services)
{
    const bool setting = config_.readConfigBool(key, def);
    bool allRun = true;
    for (const char* name : services)
        allRun = commandService(name, Control::kCommandQuery) && allRun;
    if (event.GetInt() == Control::kSwitchQuery) {
        event.SetInt(allRun ? Control::kSwitchOn : Control::kSwitchOff);
        return;
    }
    bool on = event.GetInt() == Control::kSwitchOn;
    if (event.GetInt() == Control::kSwitchToggle)
        on = !(setting && allRun);
    if (setting != on && !config_.writeConfigBool(key, on))
        return;
    bool asked = true;
    wxString why;
    for (const char* name : services)
        asked = commandService(name, on ? Control::kCommandStart : Control::kCommandStop, &why) == on && asked;
    if (!asked) {
        event.SetInt(Control::kSwitchNotStarted);
        event.SetString(why);
    }
}

void LookupToggles::handleToggleAutoFind(wxThreadEvent& event)
{
    switchLookup(event, "/General/AutoFind", config_.autoFindDefaultValue(), {"Bonjour", "Bonjour SSL"});
}

void LookupToggles::handleToggleReverseLookup(wxThreadEvent& event)
{
    switchLookup(event, "/General/ReverseLookup", false, {"Reverse"});
}

void LookupToggles::handleToggleSSLReverseLookup(wxThreadEvent& event)
{
    switchLookup(event, "/General/SSLReverseLookup", false, {"SSLReverse"});
}

void LookupToggles::handleAutoFindOff(wxThreadEvent& event)
{
    event.SetInt(Control::kSwitchOff);
    switchLookup(event, "/General/AutoFind", config_.autoFindDefaultValue(), {"Bonjour", "Bonjour SSL"});
}
