#pragma once

#include "link/MessageHeader.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

class Connection;

// A hold on one connection for sending, kept by whoever sends to it often (an
// attached device, from its bind on), so a send needs no look-up in the
// manager. Its close refuses new sends and returns once those under way have
// ended; only then does the manager delete the connection. The handle
// outlives the connection: a send after the close leaves the message with
// the caller.
class ConnectionHandle {
public:
    using PrepareForServer = std::function<void(MessageHeader& message, uint8_t major, uint8_t minor, uint8_t revision)>;

    explicit ConnectionHandle(Connection* connection) : connection_(connection) {}
    ConnectionHandle(const ConnectionHandle&) = delete;
    ConnectionHandle& operator=(const ConnectionHandle&) = delete;

    // Any thread. True when the connection took the message; otherwise it
    // stays with the caller. `prepare` adapts it to the server's version
    // first.
    bool send(MessagePtr& message, const PrepareForServer& prepare = nullptr);
    // Refuses every send from now on and waits for those under way.
    void close();

private:
    // Sends under way, and kClosed once closed.
    static constexpr uint32_t kClosed = 1u << 31;

    Connection* const connection_;
    std::atomic<uint32_t> state_{0};
    // Only for a close waiting on sends under way.
    std::mutex closeMutex_;
    std::condition_variable closeWait_;
};
