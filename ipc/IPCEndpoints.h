#pragma once

#include <cstddef>

// The local socket endpoint; the FIFO paths live in PlatformPaths.
constexpr const char* kIPCSocketDir = "/tmp/qzclient_ipc";
constexpr const char* kIPCSocketName = "socket";
// A socket request larger than this is refused.
constexpr std::size_t kMaxSocketRequestBytes = 64 * 1024;
// The FIFO endpoint reads one line of at most this many bytes.
constexpr std::size_t kMaxFifoRequestBytes = 65534;
