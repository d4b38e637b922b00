#include "core/GetPasswordPayload.h"

QZCL_IMPLEMENT_ANY_RECORD(GetPasswordPayload)

GetPasswordPayload::GetPasswordPayload(const GetPasswordPayload& other) : wxObject()
{
    *this = other;
}

GetPasswordPayload& GetPasswordPayload::operator=(const GetPasswordPayload& other)
{
    prompt = other.prompt.Clone();
    mutex = other.mutex;
    condition = other.condition;
    done = other.done;
    answer = other.answer;
    return *this;
}
