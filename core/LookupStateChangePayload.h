#pragma once

#include "core/DeepText.h"
#include "core/RecordSupport.h"
#include "core/TakeOnce.h"

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

class Transport;
class LookupService;

// A server found by a lookup service. The receiver takes `transport`; one
// nobody took (an event dropped at shut-down) is closed with the last copy of
// the payload. `service` stays the lookup service's own.
class LookupStateChangePayload : public wxObject {
public:
    LookupStateChangePayload() = default;

    TakeOnce<Transport> transport;
    LookupService* service = nullptr;
    DeepText host;
};

QZCL_DECLARE_ANY_RECORD(LookupStateChangePayload)
