#pragma once

#include "core/RecordSupport.h"
#include "core/SerializablePayload.h"

// A device kind (and optionally one serial) that a server should not offer.
class IgnoreDevicePayload : public SerializablePayload {
public:
    IgnoreDevicePayload() = default;
    IgnoreDevicePayload(const IgnoreDevicePayload& other);
    IgnoreDevicePayload& operator=(const IgnoreDevicePayload& other);

    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t connectionId = 0;
    wxString deviceSerial;
    bool qualifyBySerial = false;
};

QZCL_DECLARE_ANY_RECORD(IgnoreDevicePayload)
