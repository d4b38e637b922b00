#pragma once

#include <cstdint>

// Servers of different versions take some requests under other type numbers.
struct ServerVersion {
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t revision = 0;
};

// The type under which a request of the given type leaves for a server of
// that version: 36 goes as 77 from 3.8 on; 50 goes as 26 and 51 as 22 to old
// servers (each version byte compared on its own, as those servers expect).
// Every other type is unchanged.
uint8_t messageTypeForServer(uint8_t type, const ServerVersion& version);
