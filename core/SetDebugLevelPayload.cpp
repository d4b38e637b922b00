#include "core/SetDebugLevelPayload.h"

QZCL_IMPLEMENT_ANY_RECORD(SetDebugLevelPayload)

SetDebugLevelPayload::SetDebugLevelPayload(const SetDebugLevelPayload& other) : wxObject()
{
    *this = other;
}

SetDebugLevelPayload& SetDebugLevelPayload::operator=(const SetDebugLevelPayload& other)
{
    level = other.level;
    text = other.text.Clone();
    return *this;
}
