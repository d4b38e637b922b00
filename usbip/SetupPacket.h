#pragma once

#include <array>
#include <cstdint>
#include <optional>

// The few standard control requests the bridge treats on its own, read from
// the 8 setup bytes as they travel on the bus (multi-byte fields
// little-endian).
namespace setup {

using Bytes = std::array<uint8_t, 8>;

inline uint16_t wValue(const Bytes& s) { return static_cast<uint16_t>(s[2] | (s[3] << 8)); }
inline uint16_t wIndex(const Bytes& s) { return static_cast<uint16_t>(s[4] | (s[5] << 8)); }
inline uint16_t wLength(const Bytes& s) { return static_cast<uint16_t>(s[6] | (s[7] << 8)); }

// SET_ADDRESS to the device: the kernel's address is of no use to the server.
inline bool isSetAddress(const Bytes& s) { return s[0] == 0x00 && s[1] == 5; }

// CLEAR_FEATURE(ENDPOINT_HALT) to an endpoint: the server clears the halt
// with its own request.
inline bool isClearEndpointHalt(const Bytes& s) { return s[0] == 0x02 && s[1] == 1 && wValue(s) == 0; }

// The configuration value of a SET_CONFIGURATION request; none for any other.
inline std::optional<uint16_t> setConfigurationValue(const Bytes& s)
{
    if (s[0] == 0x00 && s[1] == 9 && wIndex(s) == 0 && wLength(s) == 0)
        return wValue(s);
    return std::nullopt;
}

}  // namespace setup
