#pragma once

#include "core/RecordSupport.h"

#include <wx/object.h>
#include <cstdint>

// The server's answer to a stop-using request; `status` 2 means the
// server took the device away from the client that used it.
class UnbindAckEvent : public wxObject {
public:
    UnbindAckEvent() = default;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t status = 0;
};

QZCL_DECLARE_ANY_RECORD(UnbindAckEvent)
