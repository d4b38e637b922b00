#pragma once

#include "core/RecordSupport.h"

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// A debug level for the client driver or a server.
class SetDebugLevelPayload : public wxObject {
public:
    SetDebugLevelPayload() = default;
    SetDebugLevelPayload(const SetDebugLevelPayload& other);
    SetDebugLevelPayload& operator=(const SetDebugLevelPayload& other);

    uint8_t level = 0;
    wxString text;
};

QZCL_DECLARE_ANY_RECORD(SetDebugLevelPayload)
