#pragma once

#include "core/PasswordRendezvous.h"
#include "core/DeepText.h"
#include "core/RecordSupport.h"

#include <wx/object.h>
#include <wx/string.h>

#include <memory>

// Asks the main thread for a password; the answer goes to the rendezvous,
// which the asker and the handler share.
class GetPasswordPayload : public wxObject {
public:
    GetPasswordPayload() = default;

    DeepText prompt;
    std::shared_ptr<PasswordRendezvous> rendezvous;
};

QZCL_DECLARE_ANY_RECORD(GetPasswordPayload)
