#pragma once

#include "core/DeepText.h"
#include "core/RecordSupport.h"
#include "core/SerializablePayload.h"

// One text: a command, a server name or a pattern.
class StringPayload : public SerializablePayload {
public:
    StringPayload() = default;

    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    DeepText string;
};

QZCL_DECLARE_ANY_RECORD(StringPayload)
