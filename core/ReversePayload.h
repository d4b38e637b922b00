#pragma once

#include "core/RecordSupport.h"
#include "core/SerializablePayload.h"

// A client address that a server should connect back to.
class ReversePayload : public SerializablePayload {
public:
    ReversePayload() = default;
    ReversePayload(const ReversePayload& other);
    ReversePayload& operator=(const ReversePayload& other);

    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    wxString serverSerial;
    wxString clientHost;
    uint32_t clientPort = 0;
};

QZCL_DECLARE_ANY_RECORD(ReversePayload)
