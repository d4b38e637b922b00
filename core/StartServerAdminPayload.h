#pragma once

#include "core/RecordSupport.h"

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// A server's answer to a remote administration request; the block is owned.
class StartServerAdminPayload : public wxObject {
public:
    StartServerAdminPayload() = default;
    StartServerAdminPayload(const StartServerAdminPayload& other);
    StartServerAdminPayload& operator=(const StartServerAdminPayload& other);
    ~StartServerAdminPayload() override;

    // Replaces the block with a copy of `size` bytes at `bytes`.
    void setData(const void* bytes, int32_t size);

    uint8_t* data = nullptr;
    int32_t length = 0;
    uint32_t connectionId = 0;
    wxString serverName;
};

QZCL_DECLARE_ANY_RECORD(StartServerAdminPayload)
