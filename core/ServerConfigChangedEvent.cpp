#include "core/ServerConfigChangedEvent.h"

QZCL_IMPLEMENT_ANY_RECORD(ServerConfigChangedEvent)

ServerConfigChangedEvent::ServerConfigChangedEvent(const ServerConfigChangedEvent& other) : wxObject()
{
    *this = other;
}

ServerConfigChangedEvent& ServerConfigChangedEvent::operator=(const ServerConfigChangedEvent& other)
{
    connectionId = other.connectionId;
    serverName = other.serverName.Clone();
    serverSerial = other.serverSerial.Clone();
    lumenoAvailable = other.lumenoAvailable;
    lumenoEnabled = other.lumenoEnabled;
    lumenoId = other.lumenoId;
    lumenoPin = other.lumenoPin;
    lumenoAuthorized = other.lumenoAuthorized;
    return *this;
}
