/*
 * Provides the TLS library's socket callbacks over one POSIX descriptor held in an atomic
 * net_context. net_connect_timeout resolves the host, tries addresses with a non-blocking connect
 * whose progress is awaited with poll, and leaves a connected socket blocking. The send and
 * receive callbacks turn read and write results into byte counts or the TLS library's retry and
 * error codes. Closing first swaps the descriptor for -1, so of several threads closing at once
 * only one closes it.
 */
#include "link/NetSocket.h"

#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

namespace {

void closeContext(net_context* ctx)
{
    int fd = ctx->fd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

// poll rather than select: descriptors at or above FD_SETSIZE would overrun
// an fd_set.
int pollOne(int fd, short events, uint32_t timeoutMs)
{
    pollfd p{fd, events, 0};
    // 0 becomes -1, poll's endless wait; values above INT_MAX, such as 3000000000, are clamped to
    // INT_MAX ms.
    int timeout = timeoutMs == 0 ? -1 : (timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs));
    return ::poll(&p, 1, timeout);
}

bool wouldBlock(int fd, int err)
{
    if (err != EAGAIN && err != EWOULDBLOCK)
        return false;
    // EAGAIN counts as a retry only on a non-blocking descriptor; on a blocking one it falls
    // through to the failure code.
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// A read's or write's result as the TLS library takes it: the byte count, or
// `again` for a call to repeat, or a reset, or `failed`. errno is kept for
// the caller's log.
int ioResult(int fd, ssize_t r, int again, int failed)
{
    if (r >= 0)
        return static_cast<int>(r);
    // errno is saved because the fcntl inside wouldBlock may change it, and it is restored before
    // returning.
    const int err = errno;
    int ret;
    if (wouldBlock(fd, err) || err == EINTR)
        ret = again;
    else if (err == EPIPE || err == ECONNRESET)
        ret = MBEDTLS_ERR_NET_CONN_RESET;
    else
        ret = failed;
    errno = err;
    return ret;
}

}  // namespace

void net_init(net_context* ctx)
{
    ctx->fd = -1;
}

int net_set_block(net_context* ctx)
{
    int fd = ctx->fd;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return flags;
    return ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

int net_set_nonblock(net_context* ctx)
{
    int fd = ctx->fd;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return flags;
    return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int net_connect_timeout(net_context* ctx, const char* host, const char* port, int proto, uint32_t timeoutMs)
{
    // The byte operations write to the socket; a peer that went away must not
    // end the process.
    ::signal(SIGPIPE, SIG_IGN);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Any proto other than kNetProtoUdp gets TCP.
    hints.ai_socktype = proto == kNetProtoUdp ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_protocol = proto == kNetProtoUdp ? IPPROTO_UDP : IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, port, &hints, &found) != 0)
        return MBEDTLS_ERR_NET_UNKNOWN_HOST;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

    int ret = MBEDTLS_ERR_NET_UNKNOWN_HOST;
    for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        // A socket that cannot be made moves on to the next address, and this code stays if none
        // is left.
        if (fd < 0) {
            ret = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        ctx->fd = fd;
        // Failing to switch to non-blocking ends the whole attempt rather than moving on to the
        // next address.
        if (net_set_nonblock(ctx) != 0) {
            closeContext(ctx);
            ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
            break;
        }
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            ret = 0;
            break;
        }
        // A connect refused at once closes the socket and tries the next address.
        if (errno != EINPROGRESS) {
            closeContext(ctx);
            ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
            continue;
        }
        // Once a connect is in progress its outcome is final: no further
        // address is tried.
        int ready;
        do {
            ready = pollOne(fd, POLLOUT, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) {
            // The socket stays in ctx here, for net_free to close.
            ret = -1;
        } else if (ready == 0) {
            closeContext(ctx);
            ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
        } else {
            int pending = 0;
            socklen_t length = sizeof pending;
            // A socket whose state cannot be read is not taken as connected.
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0) {
                ret = 0;
            } else {
                closeContext(ctx);
                ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
            }
        }
        break;
    }
    list.reset();

    // Every successful path leaves the socket non-blocking, so it is switched back here; a failure
    // closes it.
    if (ret == 0 && net_set_block(ctx) != 0) {
        closeContext(ctx);
        return MBEDTLS_ERR_NET_CONNECT_FAILED;
    }
    return ret;
}

int net_recv(void* context, unsigned char* buf, size_t len)
{
    auto* ctx = static_cast<net_context*>(context);
    int fd = ctx->fd;
    if (fd < 0)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    return ioResult(fd, ::read(fd, buf, len), MBEDTLS_ERR_SSL_WANT_READ, MBEDTLS_ERR_NET_RECV_FAILED);
}

int net_send(void* context, const unsigned char* buf, size_t len)
{
    auto* ctx = static_cast<net_context*>(context);
    int fd = ctx->fd;
    if (fd < 0)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    return ioResult(fd, ::write(fd, buf, len), MBEDTLS_ERR_SSL_WANT_WRITE, MBEDTLS_ERR_NET_SEND_FAILED);
}

int net_recv_timeout(void* context, unsigned char* buf, size_t len, uint32_t timeoutMs)
{
    auto* ctx = static_cast<net_context*>(context);
    int fd = ctx->fd;
    if (fd < 0)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    int ready = pollOne(fd, POLLIN, timeoutMs);
    // A timeoutMs of 0 also waits without limit here, through pollOne.
    if (ready == 0)
        return MBEDTLS_ERR_SSL_TIMEOUT;
    if (ready < 0)
        return errno == EINTR ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
    return net_recv(ctx, buf, len);
}

void net_free(net_context* ctx)
{
    int fd = ctx->fd.exchange(-1);
    if (fd < 0)
        return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}
