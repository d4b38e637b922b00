/*
 * Gives RemoteExecResponse its wxAny value type and a deep copy of its byte block, so each copy
 * carried in an event owns and frees its own block.
 */
#include "core/RemoteExecResponse.h"

QZCL_IMPLEMENT_ANY_RECORD(RemoteExecResponse)

RemoteExecResponse::RemoteExecResponse(const RemoteExecResponse& other) : wxObject()
{
    *this = other;
}

RemoteExecResponse& RemoteExecResponse::operator=(const RemoteExecResponse& other)
{
    recordblock::assign(data, length, other.data, other.length);
    return *this;
}

RemoteExecResponse::~RemoteExecResponse()
{
    recordblock::release(data, length);
}

void RemoteExecResponse::setData(const void* bytes, int32_t size)
{
    recordblock::assign(data, length, bytes, size);
}
