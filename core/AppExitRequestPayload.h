#pragma once

#include "core/RecordSupport.h"

#include <wx/object.h>
#include <cstdint>

// Asks the application to exit; `askIfBusy` asks the user first while
// devices are in use.
class AppExitRequestPayload : public wxObject {
public:
    AppExitRequestPayload() = default;

    bool askIfBusy = false;
};

QZCL_DECLARE_ANY_RECORD(AppExitRequestPayload)
