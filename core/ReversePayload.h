#pragma once

#include "core/DeepText.h"
#include "core/RecordSupport.h"
#include "core/SerializablePayload.h"

// A client address that a server should connect back to.
class ReversePayload : public SerializablePayload {
public:
    ReversePayload() = default;

    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    DeepText serverSerial;
    DeepText clientHost;
    uint32_t clientPort = 0;
};

QZCL_DECLARE_ANY_RECORD(ReversePayload)
