#include "core/IPCRequestPayload.h"

QZCL_IMPLEMENT_ANY_RECORD(IPCRequestPayload)

IPCRequestPayload::IPCRequestPayload(const IPCRequestPayload& other) : wxObject()
{
    *this = other;
}

IPCRequestPayload& IPCRequestPayload::operator=(const IPCRequestPayload& other)
{
    syncClass = other.syncClass;
    requestText = other.requestText.Clone();
    return *this;
}
