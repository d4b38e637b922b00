#pragma once

#include "core/DeepText.h"
#include "core/RecordSupport.h"

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// Starts (0), stops (1) or refreshes (2) the lookup service named
// `name`, or every service when `name` is empty.
class LookupStateControlEvent : public wxObject {
public:
    static constexpr int32_t kCommandStart = 0;
    static constexpr int32_t kCommandStop = 1;
    static constexpr int32_t kCommandRefresh = 2;

    LookupStateControlEvent() = default;

    DeepText name;
    int32_t command = 0;
};

QZCL_DECLARE_ANY_RECORD(LookupStateControlEvent)
