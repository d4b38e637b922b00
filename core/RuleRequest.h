#pragma once

#include "core/Asker.h"
#include "core/RecordSupport.h"
#include "core/ToggleAutoUsePayload.h"

#include <wx/string.h>

#include <cstdint>

// A toggle of an auto-use rule, or a request that leads to one, with who
// asked: a rule it turns on is theirs, and so are the uses it asks for. From
// outside ("EVT") these events carry the Parts' payloads, whose asker cannot
// be known.
class RuleRequest {
public:
    explicit RuleRequest(const Asker& asker) : asker(asker) {}

    Asker asker;
    // The toggles' payload (ID_TOGGLE_AUTO_USE_HUB to ID_TOGGLE_AUTO_USE_PORT).
    ToggleAutoUsePayload toggle;
    // The device of ID_REQUEST_AUTO_USE_DEVICE_PORT, _DEVICE and _PORT.
    uint32_t address = 0;
    uint16_t connectionId = 0;
    // The server name of ID_REQUEST_AUTO_USE_HUB.
    wxString serverName;
};

QZCL_DECLARE_ANY_RECORD(RuleRequest)
