#include "core/LookupStateControlEvent.h"

QZCL_IMPLEMENT_ANY_RECORD(LookupStateControlEvent)

LookupStateControlEvent::LookupStateControlEvent(const LookupStateControlEvent& other) : wxObject()
{
    *this = other;
}

LookupStateControlEvent& LookupStateControlEvent::operator=(const LookupStateControlEvent& other)
{
    name = other.name.Clone();
    command = other.command;
    return *this;
}
