#pragma once

#include "core/DeepText.h"
#include "core/RecordSupport.h"
#include "core/ServerFacts.h"

#include <wx/object.h>
#include <wx/string.h>
#include <array>
#include <cstdint>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}

// Snapshot of one server connection, posted on every change of its state:
// the server's facts and the link's own.
// `state` bits: 1 transport connected, 2 logged in, 4 connecting, 8 closed.
class ConnectionEvent : public wxObject, public ServerFacts {
public:
    ConnectionEvent() = default;

    // A new, unlinked "connection" element owned by `doc`, every attribute
    // but the peer address, which only the connection manager knows.
    tinyxml2::XMLElement* buildConnectionElement(tinyxml2::XMLDocument& doc) const;

    DeepText host;
    int32_t port = 0;
    bool error = false;
    bool secure = false;
    // Made by the manual lookup for a listed hub, not found or dialled in.
    bool manualHub = false;
    // The server connected to this client through a reverse listener. The
    // names it gives itself (server name, host name, serial) and its address
    // are its own say: they give way to a connection this client made.
    bool dialledIn = false;
    uint16_t connectionId = 0;
    int32_t state = 0;
    // Seconds since 1970-01-01 00:00 UTC; -1 when the clock could not be read.
    int64_t connectedTime = 0;
    std::array<uint8_t, 16> transportId{};
};

QZCL_DECLARE_ANY_RECORD(ConnectionEvent)
