#pragma once

#include "core/HookAsker.h"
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
    // Who asked for the release (or, when none was asked, for the use) this ends.
    HookAsker asker = HookAsker::Instance;
};

QZCL_DECLARE_ANY_RECORD(UnbindAckEvent)
