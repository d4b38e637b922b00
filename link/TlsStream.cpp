/*
 * Carries bytes over an attached TLS session shared by the send and receive threads. Each library
 * call runs under the mutex, but waiting for the socket happens outside it, together with the
 * close's wake descriptor, so one thread's wait never holds up the other's call. Once close is
 * requested, reads and writes return 0. shutdown tries to send the close notification within
 * kCloseNotifyLimit and then shuts the socket down. release frees the session and the socket.
 */
#include "link/TlsStream.h"

#include "core/StopSource.h"
#include "link/NetSocket.h"
#include "link/TlsSession.h"
#include "link/TlsText.h"

#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

// Only when the close has no descriptor to wait on: then the waits look at
// it this often.
constexpr int kFallbackSliceMs = 200;

bool isRetry(int r)
{
    return r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE;
}

// WANT_WRITE waits for room to send; every other result, time-outs included, waits for input.
short eventsFor(int r)
{
    return static_cast<short>(r == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN);
}

}  // namespace

TlsStream::TlsStream(net_context& socket, StopSource& closing) : socket_(socket), closing_(closing) {}

TlsStream::~TlsStream() = default;

bool TlsStream::isClosing() const
{
    return closing_.stopRequested();
}

void TlsStream::attach(std::unique_ptr<TlsSession> session)
{
    // The wake descriptor is stored before the session is published under the lock, so a transfer
    // that finds the session also sees the descriptor.
    closingDescriptor_ = closing_.descriptor();
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = std::move(session);
}

void TlsStream::release()
{
    std::lock_guard<std::mutex> lock(mutex_);
    session_.reset();
    // The session is freed first, then the socket, both under the lock, so no library call is
    // half-way through either.
    net_free(&socket_);
}

// With a wake descriptor the wait has no limit, and data, room or the close ends it. Without one
// it lasts a 200 ms slice, after which transfer checks the close again.
void TlsStream::waitForSocket(int fd, short events)
{
    pollfd p[2] = {{fd, events, 0}, {closingDescriptor_, POLLIN, 0}};
    if (closingDescriptor_ >= 0)
        ::poll(p, 2, -1);
    else
        ::poll(p, 1, kFallbackSliceMs);
}

int TlsStream::transfer(bool write, void* buffer, int length, bool waitForRetry)
{
    for (;;) {
        int r;
        int fd;
        int savedErrno;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The socket number is read under the lock because release may clear it.
            fd = socket_.fd;
            // The framing reads errno after a failure; a stale EAGAIN of an
            // earlier call must not count.
            errno = 0;
            if (!session_)
                r = MBEDTLS_ERR_NET_INVALID_CONTEXT;
            else if (write)
                r = mbedtls_ssl_write(&session_->ssl, static_cast<const unsigned char*>(buffer),
                                      static_cast<size_t>(length));
            else
                r = mbedtls_ssl_read(&session_->ssl, static_cast<unsigned char*>(buffer), static_cast<size_t>(length));
            savedErrno = errno;
        }
        // A close during the call wins over the call's result: the caller gets 0, and a failure
        // code is still kept in lastError_.
        if (isClosing()) {
            if (r < 0)
                lastError_ = r;
            errno = 0;
            return 0;
        }
        if (r >= 0) {
            errno = 0;
            return r;
        }
        // For reads, a time-out counts as "nothing yet" like a retry; for writes it is an error.
        if (isRetry(r) || (!write && r == MBEDTLS_ERR_SSL_TIMEOUT)) {
            // For tryWrite the caller gets -1 with EAGAIN and decides what to do itself.
            if (!waitForRetry) {
                errno = EAGAIN;
                return -1;
            }
            if (fd >= 0)
                waitForSocket(fd, eventsFor(r));
            continue;
        }
        lastError_ = r;
        // errno is restored to what the library call left, not to a value from the waits.
        errno = savedErrno;
        return r;
    }
}

int TlsStream::read(void* buffer, int length)
{
    return transfer(false, buffer, length, true);
}

int TlsStream::write(const void* bytes, int length)
{
    return transfer(true, const_cast<void*>(bytes), length, true);
}

int TlsStream::tryWrite(const void* bytes, int length)
{
    return transfer(true, const_cast<void*>(bytes), length, false);
}

void TlsStream::shutdown()
{
    // Bounded by its own limit alone: nothing but the peer can end it sooner.
    const auto deadline = std::chrono::steady_clock::now() + kCloseNotifyLimit;
    for (;;) {
        int r;
        int fd;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!session_)
                break;
            fd = socket_.fd;
            r = mbedtls_ssl_close_notify(&session_->ssl);
        }
        // The loop ends when the notification has gone, has failed or has no socket; only a retry
        // result waits and tries again.
        if (!isRetry(r) || fd < 0)
            break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, eventsFor(r), 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    // The socket is shut down in every case, even with no session or after a failed notification.
    const int fd = socket_.fd;
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

wxString TlsStream::peerCertificateInfo()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session_)
        return wxString();
    const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&session_->ssl);
    if (peer == nullptr)
        return wxString();
    // A positive result is the written length, which is passed on with the buffer size to build
    // the line.
    char text[1024] = {};
    const int r = mbedtls_x509_crt_info(text, sizeof text, "", peer);
    if (r < 0)
        return wxString::Format("Error %d getting peer certificate details", r);
    return tlstext::peerInfoLine(text, r, sizeof text);
}
