#pragma once

#include "core/DeepText.h"
#include "core/RecordSupport.h"

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// Clears the auto-use rules matching `pattern` ("*" for all).
class ClearAutoUsePayload : public wxObject {
public:
    ClearAutoUsePayload() = default;

    DeepText pattern;
};

QZCL_DECLARE_ANY_RECORD(ClearAutoUsePayload)
