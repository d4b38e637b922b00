#pragma once

#include "core/RecordSupport.h"

#include <wx/object.h>
#include <cstdint>

// A device wants a password; `retry` is 1 when the one just sent was wrong.
class RequestDevicePasswordPayload : public wxObject {
public:
    RequestDevicePasswordPayload() = default;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t retry = 0;
};

QZCL_DECLARE_ANY_RECORD(RequestDevicePasswordPayload)
