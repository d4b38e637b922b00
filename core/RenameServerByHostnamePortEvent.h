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
};

QZCL_DECLARE_ANY_RECORD(RenameServerByHostnamePortEvent)
