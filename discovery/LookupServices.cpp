/*
 * Builds the fixed set of lookup services the client runs and owns them behind the ServerLookup
 * interface that make() returns. The constructor creates five services in a fixed order. It starts
 * only the two reverse listeners, and only when their settings are on; the others wait for control
 * events. unbindHandlers passes the call on to each service.
 */
#include "discovery/LookupServices.h"

#include "core/Application.h"
#include "discovery/LiteLookupService.h"
#include "discovery/LookupService.h"
#include "discovery/ManualLookupService.h"
#include "discovery/ReverseLookupService.h"
#include "discovery/SSLReverseLookupService.h"

LookupServices::LookupServices(Application* application)
{
    // Both multicast DNS kinds, manual hubs and the two reverse listeners;
    // the listeners start here only when switched on in the configuration.
    services_.push_back(std::make_unique<LiteLookupService>(application, "Bonjour", "Bonjour", "_qzusb._tcp"));
    services_.push_back(
        std::make_unique<LiteLookupService>(application, "Bonjour SSL", "Bonjour SSL", "_ssl_qzusb._tcp"));
    services_.push_back(std::make_unique<ManualLookupService>(application));
    services_.push_back(std::make_unique<ReverseLookupService>(application));
    // services_.back() is the service pushed on the line before, so each setting starts only its
    // own listener. With the default of false, that listener stays stopped.
    if (application->readConfigBool("/General/ReverseLookup", false))
        services_.back()->start();
    services_.push_back(std::make_unique<SSLReverseLookupService>(application));
    if (application->readConfigBool("/General/SSLReverseLookup", false))
        services_.back()->start();
}

LookupServices::~LookupServices() = default;

void LookupServices::unbindHandlers()
{
    for (auto& service : services_)
        service->unbindHandlers();
}

std::unique_ptr<ServerLookup> LookupServices::make(Application* application)
{
    return std::make_unique<LookupServices>(application);
}
