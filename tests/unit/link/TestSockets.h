/*
 * Wraps POSIX socket calls in owning TestFd handles and returns an empty TestFd when a step fails.
 * A test binds a listener on port 0 and learns the kernel's choice with localPort. It then
 * connects, or waits with acceptWithin, and sets time-outs so that readExact and writeAll fail
 * rather than block.
 */
#pragma once

#include "core/UniqueFd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

// Small socket helpers for tests: loopback listeners on port 0, exact reads
// and writes bounded by a receive time-out.
using TestFd = UniqueFd;

inline sockaddr_in ipv4(const char* address, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

inline uint16_t localPort(int fd)
{
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

// A TCP socket bound to address:port (0 picks one); listening when backlog >= 0.
inline TestFd boundSocket(const char* address, uint16_t port, int backlog)
{
    TestFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = ipv4(address, port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return TestFd();
    if (backlog >= 0 && ::listen(fd.get(), backlog) != 0)
        return TestFd();
    return fd;
}

inline void setReceiveTimeout(int fd, int ms)
{
    // Splits milliseconds into seconds and microseconds, e.g. 1500 ms gives {1, 500000}. The same
    // limit is applied to sends as well as receives.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Accepts one connection within ms; -1 otherwise.
inline TestFd acceptWithin(int listener, int ms)
{
    pollfd p{listener, POLLIN, 0};
    // poll returns 1 only when the listener has a pending connection. A time-out (0) and an error
    // (-1) both give an empty handle.
    if (::poll(&p, 1, ms) != 1)
        return TestFd();
    return TestFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

inline bool readExact(int fd, void* buffer, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::recv(fd, static_cast<char*>(buffer) + done, n - done, 0);
        // Zero means the peer closed and a negative value is an error, including a receive
        // time-out. Both end the read as a failure, while a short read is retried from where it
        // stopped.
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

inline bool writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE
        // in the test process.
        ssize_t r = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}
