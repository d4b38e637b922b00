#include "core/GetPasswordPayload.h"

QZCL_IMPLEMENT_ANY_RECORD(GetPasswordPayload)

GetPasswordPayload::GetPasswordPayload(const GetPasswordPayload& other) : wxObject()
{
    *this = other;
}

GetPasswordPayload& GetPasswordPayload::operator=(const GetPasswordPayload& other)
{
    prompt = other.prompt.Clone();
    rendezvous = other.rendezvous;
    return *this;
}
