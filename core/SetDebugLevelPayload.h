#pragma once

#include "core/DeepText.h"
#include "core/RecordSupport.h"

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// A debug level for the client driver or a server.
class SetDebugLevelPayload : public wxObject {
public:
    SetDebugLevelPayload() = default;

    uint8_t level = 0;
    DeepText text;
};

QZCL_DECLARE_ANY_RECORD(SetDebugLevelPayload)
