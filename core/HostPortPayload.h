#pragma once

#include "core/RecordSupport.h"
#include "core/SerializablePayload.h"

// A server given by host and TCP port.
class HostPortPayload : public SerializablePayload {
public:
    HostPortPayload() = default;
    HostPortPayload(const HostPortPayload& other);
    HostPortPayload& operator=(const HostPortPayload& other);

    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    wxString host;
    int32_t port = 0;
};

QZCL_DECLARE_ANY_RECORD(HostPortPayload)
