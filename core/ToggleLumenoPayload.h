#pragma once

#include "core/RecordSupport.h"
#include "core/SerializablePayload.h"

// Switches a server's Lumeno finding service.
class ToggleLumenoPayload : public SerializablePayload {
public:
    ToggleLumenoPayload() = default;
    ToggleLumenoPayload(const ToggleLumenoPayload& other);
    ToggleLumenoPayload& operator=(const ToggleLumenoPayload& other);

    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    bool on = false;
    wxString serverSerial;
};

QZCL_DECLARE_ANY_RECORD(ToggleLumenoPayload)
