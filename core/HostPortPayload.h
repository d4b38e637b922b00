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
    // Who adds the hub, as its owner entry is written; not carried by the
    // text form, whose hubs are root's as before owners were kept.
    wxString owner;
};

QZCL_DECLARE_ANY_RECORD(HostPortPayload)
