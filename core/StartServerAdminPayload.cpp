/*
 * Gives StartServerAdminPayload its wxAny value type and a deep copy. The byte block goes through
 * recordblock, and the server name is cloned.
 */
#include "core/StartServerAdminPayload.h"

QZCL_IMPLEMENT_ANY_RECORD(StartServerAdminPayload)

StartServerAdminPayload::StartServerAdminPayload(const StartServerAdminPayload& other) : wxObject()
{
    *this = other;
}

StartServerAdminPayload& StartServerAdminPayload::operator=(const StartServerAdminPayload& other)
{
    recordblock::assign(data, length, other.data, other.length);
    connectionId = other.connectionId;
    // Clone gives the copy its own string buffer rather than one it shares with the source.
    serverName = other.serverName.Clone();
    return *this;
}

StartServerAdminPayload::~StartServerAdminPayload()
{
    recordblock::release(data, length);
}

void StartServerAdminPayload::setData(const void* bytes, int32_t size)
{
    recordblock::assign(data, length, bytes, size);
}
