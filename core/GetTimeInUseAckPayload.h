#pragma once

#include "core/RecordSupport.h"

#include <wx/object.h>
#include <cstdint>

// How long a device has been in use, as the server sent it.
class GetTimeInUseAckPayload : public wxObject {
public:
    GetTimeInUseAckPayload() = default;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    int64_t timeInUse = 0;
};

QZCL_DECLARE_ANY_RECORD(GetTimeInUseAckPayload)
