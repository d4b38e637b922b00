#pragma once

#include "core/RecordSupport.h"
#include "core/SerializablePayload.h"

// A new name for the server with the given serial.
class RenameServerPayload : public SerializablePayload {
public:
    RenameServerPayload() = default;
    RenameServerPayload(const RenameServerPayload& other);
    RenameServerPayload& operator=(const RenameServerPayload& other);

    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    wxString serverSerial;
    wxString serverName;
};

QZCL_DECLARE_ANY_RECORD(RenameServerPayload)
