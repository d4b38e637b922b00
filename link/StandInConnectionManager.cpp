/*
 * Stands in for a connection manager by walking the shut-down chain on the application's thread
 * events: a stop request posts the stopped event, and the stopped event posts the application
 * clean-up. The constructor binds both handlers on the application object and ignores its
 * arguments; the destructor unbinds them.
 */
#include "link/StandInConnectionManager.h"

#include "core/EventBus.h"
#include "core/EventIds.h"

StandInConnectionManager::StandInConnectionManager(Application*, StandInClientDriver**)
{
    wxTheApp->Bind(wxEVT_THREAD, &StandInConnectionManager::handleStopConnectionManager, this,
                   ID_STOP_CONNECTION_MANAGER);
    wxTheApp->Bind(wxEVT_THREAD, &StandInConnectionManager::handleConnectionManagerStopped, this,
                   ID_CONNECTION_MANAGER_STOPPED);
}

StandInConnectionManager::~StandInConnectionManager()
{
    // With the application object already gone there is nothing left to unbind from.
    if (!wxTheApp)
        return;
    wxTheApp->Unbind(wxEVT_THREAD, &StandInConnectionManager::handleStopConnectionManager, this,
                     ID_STOP_CONNECTION_MANAGER);
    wxTheApp->Unbind(wxEVT_THREAD, &StandInConnectionManager::handleConnectionManagerStopped, this,
                     ID_CONNECTION_MANAGER_STOPPED);
}

void StandInConnectionManager::handleStopConnectionManager(wxThreadEvent&)
{
    eventbus::post(ID_CONNECTION_MANAGER_STOPPED);
}

void StandInConnectionManager::handleConnectionManagerStopped(wxThreadEvent&)
{
    eventbus::post(ID_APP_CLEANUP);
}
