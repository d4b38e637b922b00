/*
 * Declares the payload that switches Lumeno on or off for the server with a given serial, together
 * with its XML form.
 */
#pragma once

#include "core/DeepText.h"
#include "core/RecordSupport.h"
#include "core/SerializablePayload.h"

// Switches a server's Lumeno finding service.
class ToggleLumenoPayload : public SerializablePayload {
public:
    ToggleLumenoPayload() = default;

    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    bool on = false;
    DeepText serverSerial;
};

QZCL_DECLARE_ANY_RECORD(ToggleLumenoPayload)
