#pragma once

#include "core/RecordSupport.h"
#include "core/SerializablePayload.h"

// One text: a command, a server name or a pattern.
class StringPayload : public SerializablePayload {
public:
    StringPayload() = default;
    StringPayload(const StringPayload& other);
    StringPayload& operator=(const StringPayload& other);

    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    wxString string;
};

QZCL_DECLARE_ANY_RECORD(StringPayload)
