#pragma once

#include "core/RecordSupport.h"

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

class Transport;
class LookupService;

// A server found by a lookup service. The receiver owns `transport`;
// `service` stays the lookup service's own.
class LookupStateChangePayload : public wxObject {
public:
    LookupStateChangePayload() = default;
    LookupStateChangePayload(const LookupStateChangePayload& other);
    LookupStateChangePayload& operator=(const LookupStateChangePayload& other);

    Transport* transport = nullptr;
    LookupService* service = nullptr;
    wxString host;
};

QZCL_DECLARE_ANY_RECORD(LookupStateChangePayload)
