/*
 * Binds only the stop-client-driver event on the application. Stopping unbinds it and posts the
 * stop on to the connection manager, and destruction unbinds as well.
 */
#include "usbip/StandInClientDriver.h"

#include "core/EventBus.h"
#include "core/EventIds.h"

StandInClientDriver::StandInClientDriver()
{
    wxTheApp->Bind(wxEVT_THREAD, &StandInClientDriver::handleStopClientDriver, this, ID_STOP_CLIENT_DRIVER);
}

StandInClientDriver::~StandInClientDriver()
{
    unbindAll();
}

std::size_t StandInClientDriver::boundDeviceCount()
{
    wxMutexLocker lock(boundDevicesMutex);
    // Takes the lock yet always returns 0: no device is ever held.
    return 0;
}

void StandInClientDriver::driverTxPut(MessagePtr, uint16_t)
{
}

void StandInClientDriver::notifyStopUsingDevice(uint32_t, uint16_t)
{
}

void StandInClientDriver::unbindAll()
{
    if (wxTheApp)
        wxTheApp->Unbind(wxEVT_THREAD, &StandInClientDriver::handleStopClientDriver, this, ID_STOP_CLIENT_DRIVER);
}

void StandInClientDriver::handleStopClientDriver(wxThreadEvent&)
{
    unbindAll();
    eventbus::post(ID_STOP_CONNECTION_MANAGER);
}
