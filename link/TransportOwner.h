#pragma once

#include <atomic>
#include <cstdint>

class StopSource;

// What a transport reads and writes of the connection that owns it. The
// connection's threads set these while the transport's framing runs on
// others, hence atomics throughout.
struct TransportOwner {
    uint16_t connectionId = 0;
    // Stop request for the receive thread: an exact-length read gives up.
    std::atomic<bool> rxStop{false};
    // Requested together with rxStop, when there is an owner: it wakes a TLS
    // handshake that waits for the server at once. Set before the transport
    // is connected.
    StopSource* stop = nullptr;
    // Set when the receive (send) thread has left its loop; the other
    // direction then stops logging its own failures, so an ending connection
    // is logged once.
    std::atomic<bool> rxEnded{false};
    std::atomic<bool> txEnded{false};
    // Set for a message over the size limit (and by a failed connect).
    std::atomic<bool> error{false};
    // Set when a received message could not get its memory: the connection
    // is closed then, not left to its ping time-out.
    std::atomic<bool> noMemory{false};
};
