#pragma once

#include "core/RecordSupport.h"

#include <wx/object.h>
#include <wx/string.h>
#include <array>
#include <cstdint>

// Snapshot of one server connection, posted on every change of its state.
// `state` bits: 1 transport connected, 2 logged in, 4 connecting, 8 closed.
class ConnectionEvent : public wxObject {
public:
    ConnectionEvent() = default;
    ConnectionEvent(const ConnectionEvent& other);
    ConnectionEvent& operator=(const ConnectionEvent& other);

    wxString serverName;
    wxString interfaceName;
    wxString hostname;
    wxString host;
    wxString serverSerial;
    uint8_t serverMajor = 0;
    uint8_t serverMinor = 0;
    uint8_t serverRevision = 0;
    bool remoteAdmin = false;
    int32_t port = 0;
    bool error = false;
    bool secure = false;
    uint16_t connectionId = 0;
    int32_t state = 0;
    int64_t connectedTime = 0;
    std::array<uint8_t, 16> uuid{};
    std::array<uint8_t, 16> transportId{};
    uint8_t lumenoAvailable = 0;
    uint8_t lumenoEnabled = 0;
    std::array<uint8_t, 16> lumenoId{};
    std::array<uint8_t, 4> lumenoPin{};
    uint8_t lumenoAuthorized = 0;
};

QZCL_DECLARE_ANY_RECORD(ConnectionEvent)
