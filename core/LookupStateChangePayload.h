#pragma once

#include "core/DeepText.h"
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

    Transport* transport = nullptr;
    LookupService* service = nullptr;
    DeepText host;
};

QZCL_DECLARE_ANY_RECORD(LookupStateChangePayload)
