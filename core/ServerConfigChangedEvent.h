/*
 * Declares the record sent after a server's configuration changes. It travels by value through
 * wxAny and holds the connection, name, serial and Lumeno state.
 */
#pragma once

#include "core/DeepText.h"
#include "core/RecordSupport.h"

#include <wx/object.h>
#include <wx/string.h>
#include <array>
#include <cstdint>

// A server's new name and Lumeno settings after a configuration change.
class ServerConfigChangedEvent : public wxObject {
public:
    ServerConfigChangedEvent() = default;

    uint16_t connectionId = 0;
    DeepText serverName;
    DeepText serverSerial;
    // Kept as bytes here, where ServerFacts holds the same Lumeno flags as bool.
    uint8_t lumenoAvailable = 0;
    uint8_t lumenoEnabled = 0;
    std::array<uint8_t, 16> lumenoId{};
    std::array<uint8_t, 4> lumenoPin{};
    uint8_t lumenoAuthorized = 0;
};

QZCL_DECLARE_ANY_RECORD(ServerConfigChangedEvent)
