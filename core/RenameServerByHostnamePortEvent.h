#pragma once

#include "core/DeepText.h"
#include "core/RecordSupport.h"

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// A new name for the server reached at `host` and `port`.
class RenameServerByHostnamePortEvent : public wxObject {
public:
    RenameServerByHostnamePortEvent() = default;

    DeepText host;
    int32_t port = 0;
    DeepText serverName;
    // The connection `host` and `port` resolved to when the request came;
    // 0 when none did.
    uint16_t connectionId = 0;
};

QZCL_DECLARE_ANY_RECORD(RenameServerByHostnamePortEvent)
