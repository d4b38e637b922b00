#pragma once

#include "core/DeepText.h"
#include "core/RecordSupport.h"

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

class SyncClass;

// One control request handed to the main thread. Copies share the
// waiting request's `syncClass`, which they do not own.
class IPCRequestPayload : public wxObject {
public:
    IPCRequestPayload() = default;

    SyncClass* syncClass = nullptr;
    DeepText requestText;
};

QZCL_DECLARE_ANY_RECORD(IPCRequestPayload)
