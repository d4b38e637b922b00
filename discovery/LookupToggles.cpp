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

void LookupToggles::toggleLookup(const wxString& key, bool def, std::initializer_list<const char*> services)
{
    bool old = config.readConfigBool(key, def);
    config.writeConfigBool(key, !old);
    for (const char* name : services) {
        LookupStateControlEvent control;
        control.name = name;
        control.command = old ? LookupStateControlEvent::COMMAND_STOP : LookupStateControlEvent::COMMAND_START;
        eventbus::postPayload(ID_LOOKUP_STATE_CONTROL, control);
    }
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
    config.writeConfigBool("/General/AutoFind", false);
    for (const char* name : {"Bonjour", "Bonjour SSL"}) {
        LookupStateControlEvent control;
        control.name = name;
        control.command = LookupStateControlEvent::COMMAND_STOP;
        eventbus::postPayload(ID_LOOKUP_STATE_CONTROL, control);
    }
}
