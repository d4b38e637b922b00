#include "core/ClearAutoUsePayload.h"

QZCL_IMPLEMENT_ANY_RECORD(ClearAutoUsePayload)

ClearAutoUsePayload::ClearAutoUsePayload(const ClearAutoUsePayload& other) : wxObject()
{
    *this = other;
}

ClearAutoUsePayload& ClearAutoUsePayload::operator=(const ClearAutoUsePayload& other)
{
    pattern = other.pattern.Clone();
    return *this;
}
