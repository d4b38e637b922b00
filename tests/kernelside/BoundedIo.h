#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Socket reads and writes of a test that never wait longer than they are told.
namespace kernelside {

// Exactly n bytes within the time, or none (time-out, error or end of stream).
std::optional<std::vector<uint8_t>> readExactly(int fd, size_t n, std::chrono::milliseconds timeout);
// Every byte within the time, or false; never raises SIGPIPE.
bool sendAll(int fd, const uint8_t* bytes, size_t n, std::chrono::milliseconds timeout);
// True when the other side shut down or closed the stream within the time
// (an orderly end with no byte left unread).
bool peerClosed(int fd, std::chrono::milliseconds timeout);

} // namespace kernelside
