#pragma once

#include "core/RecordSupport.h"

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// A server's list of reverse clients, as the server sent it.
class ListReverseClientsAckPayload : public wxObject {
public:
    ListReverseClientsAckPayload() = default;
    ListReverseClientsAckPayload(const ListReverseClientsAckPayload& other);
    ListReverseClientsAckPayload& operator=(const ListReverseClientsAckPayload& other);

    wxString serverSerial;
    wxString clients;
};

QZCL_DECLARE_ANY_RECORD(ListReverseClientsAckPayload)
