#pragma once

#include "core/RecordSupport.h"

#include <wx/object.h>
#include <wx/string.h>
#include <wx/thread.h>
#include <cstdint>

// Asks the main thread for a password. The four pointed-to objects
// belong to the waiting asker and live until it wakes.
class GetPasswordPayload : public wxObject {
public:
    GetPasswordPayload() = default;
    GetPasswordPayload(const GetPasswordPayload& other);
    GetPasswordPayload& operator=(const GetPasswordPayload& other);

    wxString prompt;
    wxMutex* mutex = nullptr;
    wxCondition* condition = nullptr;
    bool* done = nullptr;
    wxString* answer = nullptr;
};

QZCL_DECLARE_ANY_RECORD(GetPasswordPayload)
