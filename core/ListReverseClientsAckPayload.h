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
};

QZCL_DECLARE_ANY_RECORD(ListReverseClientsAckPayload)
