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

void LookupToggles::setLookup(const wxString& key, bool on, std::initializer_list<const char*> services)
{
    // A service is started only once the file holds the switch; a stop is
    // not held back, since it opens nothing.
    if (!config_.writeConfigBool(key, on) && on)
        return;
    for (const char* name : services) {
        LookupStateControlEvent control;
        control.name = name;
        control.command = on ? LookupStateControlEvent::kCommandStart : LookupStateControlEvent::kCommandStop;
        eventbus::postPayload(ID_LOOKUP_STATE_CONTROL, control);
    }
}

void LookupToggles::toggleLookup(const wxString& key, bool def, std::initializer_list<const char*> services)
{
    setLookup(key, !config_.readConfigBool(key, def), services);
}

void LookupToggles::handleToggleAutoFind(wxThreadEvent&)
{
    toggleLookup("/General/AutoFind", config_.autoFindDefaultValue(), {"Bonjour", "Bonjour SSL"});
}

void LookupToggles::handleToggleReverseLookup(wxThreadEvent&)
{
    toggleLookup("/General/ReverseLookup", false, {"Reverse"});
}

void LookupToggles::handleToggleSSLReverseLookup(wxThreadEvent&)
{
    toggleLookup("/General/SSLReverseLookup", false, {"SSLReverse"});
}

void LookupToggles::handleAutoFindOff(wxThreadEvent&)
{
    setLookup("/General/AutoFind", false, {"Bonjour", "Bonjour SSL"});
}
