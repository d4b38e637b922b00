#pragma once

#include "core/RecordSupport.h"

#include <wx/object.h>
#include <cstdint>

// Switches the power of a device's port: `state` 1 on, 0 off.
class PortPowerControlPayload : public wxObject {
public:
    PortPowerControlPayload() = default;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t state = 0;
};

QZCL_DECLARE_ANY_RECORD(PortPowerControlPayload)
