#pragma once

#include "core/RecordSupport.h"

#include <wx/object.h>
#include <cstdint>

// A server's answer to a remote command; the block is owned.
class RemoteExecResponse : public wxObject {
public:
    RemoteExecResponse() = default;
    RemoteExecResponse(const RemoteExecResponse& other);
    RemoteExecResponse& operator=(const RemoteExecResponse& other);
    ~RemoteExecResponse() override;

    // Replaces the block with a copy of `size` bytes at `bytes`.
    void setData(const void* bytes, int32_t size);

    uint8_t* data = nullptr;
    int32_t length = 0;
};

QZCL_DECLARE_ANY_RECORD(RemoteExecResponse)
