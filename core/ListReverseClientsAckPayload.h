#pragma once

#include "core/DeepText.h"
#include "core/RecordSupport.h"

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// A server's list of reverse clients, as the server sent it.
class ListReverseClientsAckPayload : public wxObject {
public:
    ListReverseClientsAckPayload() = default;

    DeepText serverSerial;
    DeepText clients;
    // The connection it came on.
    uint16_t connectionId = 0;
};

QZCL_DECLARE_ANY_RECORD(ListReverseClientsAckPayload)
