#pragma once

#include "core/DeepText.h"
#include "core/RecordSupport.h"
#include "core/SerializablePayload.h"

// A server given by host and TCP port.
class HostPortPayload : public SerializablePayload {
public:
    HostPortPayload() = default;

    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    DeepText host;
    int32_t port = 0;
};

QZCL_DECLARE_ANY_RECORD(HostPortPayload)
