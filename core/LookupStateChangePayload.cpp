#include "core/LookupStateChangePayload.h"

QZCL_IMPLEMENT_ANY_RECORD(LookupStateChangePayload)

LookupStateChangePayload::LookupStateChangePayload(const LookupStateChangePayload& other) : wxObject()
{
    *this = other;
}

LookupStateChangePayload& LookupStateChangePayload::operator=(const LookupStateChangePayload& other)
{
    transport = other.transport;
    service = other.service;
    host = other.host.Clone();
    return *this;
}
