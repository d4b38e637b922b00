#include "core/ConnectionEvent.h"

QZCL_IMPLEMENT_ANY_RECORD(ConnectionEvent)

ConnectionEvent::ConnectionEvent(const ConnectionEvent& other) : wxObject()
{
    *this = other;
}

ConnectionEvent& ConnectionEvent::operator=(const ConnectionEvent& other)
{
    serverName = other.serverName.Clone();
    interfaceName = other.interfaceName.Clone();
    hostname = other.hostname.Clone();
    host = other.host.Clone();
    serverSerial = other.serverSerial.Clone();
    serverMajor = other.serverMajor;
    serverMinor = other.serverMinor;
    serverRevision = other.serverRevision;
    remoteAdmin = other.remoteAdmin;
    port = other.port;
    error = other.error;
    secure = other.secure;
    connectionId = other.connectionId;
    state = other.state;
    connectedTime = other.connectedTime;
    uuid = other.uuid;
    transportId = other.transportId;
    lumenoAvailable = other.lumenoAvailable;
    lumenoEnabled = other.lumenoEnabled;
    lumenoId = other.lumenoId;
    lumenoPin = other.lumenoPin;
    lumenoAuthorized = other.lumenoAuthorized;
    return *this;
}
