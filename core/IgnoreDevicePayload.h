#pragma once

#include "core/DeepText.h"
#include "core/RecordSupport.h"
#include "core/SerializablePayload.h"

// A device kind (and optionally one serial) that a server should not offer.
class IgnoreDevicePayload : public SerializablePayload {
public:
    IgnoreDevicePayload() = default;

    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t connectionId = 0;
    DeepText deviceSerial;
    bool qualifyBySerial = false;
};

QZCL_DECLARE_ANY_RECORD(IgnoreDevicePayload)
