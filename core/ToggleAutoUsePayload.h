#pragma once

#include "core/DeepText.h"
#include "core/RecordSupport.h"
#include "core/SerializablePayload.h"

// The device or server whose auto-use rule is switched; `state` holds the
// device's state bits.
class ToggleAutoUsePayload : public SerializablePayload {
public:
    ToggleAutoUsePayload() = default;

    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    DeepText serverSerial;
    DeepText serverName;
    DeepText serverInterfaceName;
    uint16_t idProduct = 0;
    uint16_t idVendor = 0;
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t state = 0;
};

QZCL_DECLARE_ANY_RECORD(ToggleAutoUsePayload)
