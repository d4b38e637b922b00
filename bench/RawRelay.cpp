/*
 * Sets up and tears down the plain relay. start() makes a UNIX socket pair and a loopback TCP
 * connection, hands the accepted TCP end to an EchoPeer, and starts two copy threads, one per
 * direction. On any failure it returns false with an errno-based reason; sockets already made stay
 * in members and are closed by the destructor. The destructor shuts the sockets down so the
 * threads' blocking calls fail, then destroys the peer and joins.
 */
#include "RawRelay.h"

#include "ThreadLedger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

std::string errnoText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

void noDelay(int fd)
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

RawRelay::~RawRelay()
{
    // Each copy thread ends when a read or write on its sockets fails.
    for (const UniqueFd* fd : {&kernel_, &relayUnix_, &relayTcp_})
        if (*fd)
            shutdown(fd->get(), SHUT_RDWR);
    // The peer goes before the joins; its own destructor shuts and joins its thread.
    peer_.reset();
    if (toPeer_.joinable())
        toPeer_.join();
    if (toKernel_.joinable())
        toKernel_.join();
}

bool RawRelay::start(std::string& error)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = errnoText("socketpair");
        return false;
    }
    kernel_.reset(pair[0]);
    relayUnix_.reset(pair[1]);

    UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The zero-initialised port lets the kernel choose one; getsockname writes the chosen port
    // back into address, which connect then uses.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), 1) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error = errnoText("loopback listener");
        return false;
    }
    relayTcp_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A loopback connect completes through the listen backlog, before accept is called.
    if (!relayTcp_ || connect(relayTcp_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = errnoText("loopback connect");
        return false;
    }
    pollfd p{listener.get(), POLLIN, 0};
    // Waits at most 5000 ms for the pending connection, so the accept below does not block
    // indefinitely.
    if (poll(&p, 1, 5000) != 1) {
        error = "the loopback connection was not accepted in time";
        return false;
    }
    // Only the accepted end is kept; the listener closes when start() returns.
    UniqueFd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted) {
        error = errnoText("accept");
        return false;
    }
    noDelay(relayTcp_.get());
    noDelay(accepted.get());
    peer_ = std::make_unique<EchoPeer>(std::move(accepted));
    // relayUnix_ to relayTcp_ carries the kernel's submits to the peer; the second thread carries
    // the answers back.
    toPeer_ = std::thread(&RawRelay::copy, relayUnix_.get(), relayTcp_.get());
    toKernel_ = std::thread(&RawRelay::copy, relayTcp_.get(), relayUnix_.get());
    return true;
}

void RawRelay::copy(int from, int to)
{
    ThreadLedger::nameThisThread("relay-copy");
    // Each recv of up to 256 KiB is fully forwarded before the next read.
    std::vector<uint8_t> buffer(256 * 1024);
    for (;;) {
        ssize_t got = recv(from, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        size_t done = 0;
        while (done < static_cast<size_t>(got)) {
            ssize_t sent = send(to, buffer.data() + done, static_cast<size_t>(got) - done, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            // A failed send or a closed end ends only this direction; the other thread runs until
            // its own socket fails.
            if (sent <= 0)
                return;
            done += static_cast<size_t>(sent);
        }
    }
}
