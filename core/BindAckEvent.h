#pragma once

#include "core/RecordSupport.h"

#include <wx/object.h>
#include <cstdint>

// The server's answer to a use request for one device.
// `result`: 0 bound to this client, 1 bind error, 4 not authorised,
// 6 a password is needed, 7 the password was wrong.
class BindAckEvent : public wxObject {
public:
    BindAckEvent() = default;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t result = 0;
};

QZCL_DECLARE_ANY_RECORD(BindAckEvent)
