#pragma once

#include "core/RecordSupport.h"

#include <wx/object.h>
#include <cstdint>

// An already encrypted request body for one connection's server; the block is owned.
class EncryptedRequest : public wxObject {
public:
    EncryptedRequest() = default;
    EncryptedRequest(const EncryptedRequest& other);
    EncryptedRequest& operator=(const EncryptedRequest& other);
    ~EncryptedRequest() override;

    // Replaces the block with a copy of `size` bytes at `bytes`.
    void setData(const void* bytes, int32_t size);

    uint8_t* data = nullptr;
    int32_t length = 0;
    uint32_t connectionId = 0;
};

QZCL_DECLARE_ANY_RECORD(EncryptedRequest)
