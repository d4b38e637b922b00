#pragma once

#include <cstdint>

// The state word of a server link, as ConnectionEvent::state carries it.
// LoggedIn is or-ed into Started; the others stand alone.
enum class LinkState : int32_t {
    New = -2,
    Started = 1,
    LoggedIn = 2,
    Connecting = 4,
    Closed = 8,
};

constexpr int32_t bits(LinkState state)
{
    return static_cast<int32_t>(state);
}

// Connecting, connected and logged in; closed and not yet started are not.
constexpr bool linkAlive(int32_t state)
{
    return (state & (bits(LinkState::Started) | bits(LinkState::Connecting))) != 0;
}

// Logged in and not closed since (New, below 0, carries no bits).
constexpr bool linkLoggedIn(int32_t state)
{
    return state > 0 && (state & bits(LinkState::LoggedIn)) != 0;
}

// The state bits of a device, as DeviceEvent::state carries them; 0 is a
// device the server no longer reports.
enum class DeviceStateBit : uint8_t {
    Shared = 1,
    InUse = 2,
};

constexpr bool deviceHas(uint8_t state, DeviceStateBit bit)
{
    return (state & static_cast<uint8_t>(bit)) != 0;
}
