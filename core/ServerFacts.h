#pragma once

#include "core/DeepText.h"

#include <array>
#include <cstdint>

// What a server tells of itself when it accepts the login (the name and the
// lumeno fields may change later): read off the acknowledgement, kept by the
// connection and published whole with each change of its state. The values
// below are a connection's before it has logged in.
struct ServerFacts {
    DeepText serverName;
    DeepText interfaceName;
    DeepText hostname;
    DeepText serverSerial;
    uint8_t serverMajor = 0;
    uint8_t serverMinor = 0;
    uint8_t serverRevision = 0;
    bool remoteAdmin = false;
    // The connection's id the server gave.
    std::array<uint8_t, 16> uuid{};
    bool lumenoAvailable = false;
    bool lumenoEnabled = false;
    std::array<uint8_t, 16> lumenoId{};
    std::array<uint8_t, 4> lumenoPin{};
    uint8_t lumenoAuthorized = 0;
    bool uaspSupported = false;
};
