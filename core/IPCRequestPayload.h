#pragma once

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
    IPCRequestPayload(const IPCRequestPayload& other);
    IPCRequestPayload& operator=(const IPCRequestPayload& other);

    SyncClass* syncClass = nullptr;
    wxString requestText;
};

QZCL_DECLARE_ANY_RECORD(IPCRequestPayload)
