#include "core/RenameServerByHostnamePortEvent.h"

QZCL_IMPLEMENT_ANY_RECORD(RenameServerByHostnamePortEvent)

RenameServerByHostnamePortEvent::RenameServerByHostnamePortEvent(const RenameServerByHostnamePortEvent& other) : wxObject()
{
    *this = other;
}

RenameServerByHostnamePortEvent& RenameServerByHostnamePortEvent::operator=(const RenameServerByHostnamePortEvent& other)
{
    host = other.host.Clone();
    port = other.port;
    serverName = other.serverName.Clone();
    return *this;
}
