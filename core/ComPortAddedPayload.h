#pragma once

#include "core/DeepText.h"
#include "core/RecordSupport.h"

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// A serial port that appeared for the client driver's device record `deviceKey`.
class ComPortAddedPayload : public wxObject {
public:
    ComPortAddedPayload() = default;

    DeepText portName;
    uint16_t deviceKey = 0;
};

QZCL_DECLARE_ANY_RECORD(ComPortAddedPayload)
