#include "discovery/LookupToggles.h"

#include "core/Application.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/LookupStateControlEvent.h"

LookupToggles::LookupToggles(Application& config_) : config(config_) {}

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
    bindEvents(bus, this, bindings());
}

void LookupToggles::unbind(wxEvtHandler& bus)
{
    unbindEvents(bus, this, bindings());
}

void LookupToggles::setLookup(const wxString& key, bool on, std::initializer_list<const char*> services)
{
    config.writeConfigBool(key, on);
    for (const char* name : services) {
        LookupStateControlEvent control;
        control.name = name;
        control.command = on ? LookupStateControlEvent::kCommandStart : LookupStateControlEvent::kCommandStop;
        eventbus::postPayload(ID_LOOKUP_STATE_CONTROL, control);
    }
}

void LookupToggles::toggleLookup(const wxString& key, bool def, std::initializer_list<const char*> services)
{
    setLookup(key, !config.readConfigBool(key, def), services);
}

void LookupToggles::handleToggleAutoFind(wxThreadEvent&)
{
    toggleLookup("/General/AutoFind", config.autoFindDefaultValue(), {"Bonjour", "Bonjour SSL"});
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
