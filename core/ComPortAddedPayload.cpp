#include "core/ComPortAddedPayload.h"

QZCL_IMPLEMENT_ANY_RECORD(ComPortAddedPayload)

ComPortAddedPayload::ComPortAddedPayload(const ComPortAddedPayload& other) : wxObject()
{
    *this = other;
}

ComPortAddedPayload& ComPortAddedPayload::operator=(const ComPortAddedPayload& other)
{
    portName = other.portName.Clone();
    deviceKey = other.deviceKey;
    return *this;
}
