#include "BoundedIo.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kernelside {

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

std::optional<std::vector<uint8_t>> readExactly(int fd, size_t n, std::chrono::milliseconds timeout)
{
    std::vector<uint8_t> out(n);
    size_t got = 0;
    const auto deadline = Clock::now() + timeout;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, msLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        const ssize_t r = ::recv(fd, out.data() + got, n - got, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (r <= 0)
            return std::nullopt;
        got += static_cast<size_t>(r);
    }
    return out;
}

bool sendAll(int fd, const uint8_t* bytes, size_t n, std::chrono::milliseconds timeout)
{
    size_t done = 0;
    const auto deadline = Clock::now() + timeout;
    while (done < n) {
        const ssize_t sent = ::send(fd, bytes + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, msLeft(deadline)) <= 0 && Clock::now() >= deadline)
                return false;
            continue;
        }
        if (sent <= 0)
            return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

bool peerClosed(int fd, std::chrono::milliseconds timeout)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return false;
    uint8_t byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

} // namespace kernelside
