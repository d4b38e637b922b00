#pragma once

#include "core/DeepText.h"
#include "core/RecordSupport.h"
#include "core/SerializablePayload.h"

// A new name for the server with the given serial.
class RenameServerPayload : public SerializablePayload {
public:
    RenameServerPayload() = default;

    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    DeepText serverSerial;
    DeepText serverName;
};

QZCL_DECLARE_ANY_RECORD(RenameServerPayload)
