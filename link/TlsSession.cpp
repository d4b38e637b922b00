/*
 * Owns the library contexts of one TLS session, initialised together in the constructor and freed
 * together in the destructor, and supplies its socket callbacks. useWaitingBio installs a
 * receive-with-time-out callback for the handshake. It polls the socket together with the wake
 * descriptors of the bio's stops, and gives up at the deadline, at the read time-out or on a stop.
 * useNonBlockingBio removes it and leaves plain send and receive.
 */
#include "link/TlsSession.h"

#include "core/StopSource.h"
#include "link/NetSocket.h"

#include <mbedtls/net_sockets.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace {

// Only when a stop has no descriptor to wait on: then the wait looks at it
// this often.
constexpr int kFallbackSliceMs = 200;

// A time-out of zero leaves only the deadline. For example, 1500 ms asked with 800 ms left to the
// deadline waits at most 800 ms.
int waitingRecv(void* context, unsigned char* buf, size_t len, uint32_t timeoutMs)
{
    auto* bio = static_cast<TlsSession::Bio*>(context);
    const int fd = bio->socket->fd;
    if (fd < 0)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    const auto start = std::chrono::steady_clock::now();
    auto end = bio->deadline;
    if (timeoutMs != 0)
        end = std::min(end, start + std::chrono::milliseconds(timeoutMs));
    for (;;) {
        // The stops are checked every round, so a stop without a wake descriptor is noticed within
        // one slice.
        if (bio->stopping())
            return MBEDTLS_ERR_SSL_TIMEOUT;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return MBEDTLS_ERR_SSL_TIMEOUT;
        // Slot 0 is the socket, and up to three more slots hold the stops' wake descriptors.
        pollfd p[4] = {{fd, POLLIN, 0}};
        nfds_t count = 1;
        bool allWake = true;
        for (StopSource* stop : bio->stops) {
            if (stop == nullptr)
                continue;
            const int wake = stop->descriptor();
            if (wake < 0)
                allWake = false;
            else
                p[count++] = pollfd{wake, POLLIN, 0};
        }
        // If any stop cannot wake the poll, each wait is cut to kFallbackSliceMs. For example,
        // 1500 ms left becomes polls of 200 ms.
        long long wait = left.count();
        if (!allWake)
            wait = std::min<long long>(wait, kFallbackSliceMs);
        const int ready = ::poll(p, count, static_cast<int>(wait));
        // Any event on the socket, an error or hang-up included, goes to net_recv to report. A
        // wake alone loops back to the stop check.
        if (ready > 0 && p[0].revents != 0)
            return net_recv(bio->socket, buf, len);
        // An interrupted poll simply goes round again.
        if (ready < 0 && errno != EINTR)
            return MBEDTLS_ERR_NET_RECV_FAILED;
    }
}

int bioSend(void* context, const unsigned char* buf, size_t len)
{
    return net_send(static_cast<TlsSession::Bio*>(context)->socket, buf, len);
}

int bioRecv(void* context, unsigned char* buf, size_t len)
{
    return net_recv(static_cast<TlsSession::Bio*>(context)->socket, buf, len);
}

}  // namespace

bool TlsSession::Bio::stopping() const
{
    for (const StopSource* stop : stops)
        if (stop != nullptr && stop->stopRequested())
            return true;
    return stopFlag != nullptr && stopFlag->load(std::memory_order_acquire);
}

TlsSession::TlsSession()
{
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&config);
    mbedtls_pk_init(&key);
    mbedtls_x509_crt_init(&clientChain);
    mbedtls_x509_crt_init(&caChain);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&random);
}

TlsSession::~TlsSession()
{
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&config);
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&clientChain);
    mbedtls_x509_crt_free(&caChain);
    mbedtls_ctr_drbg_free(&random);
    mbedtls_entropy_free(&entropy);
}

void TlsSession::useWaitingBio()
{
    mbedtls_ssl_set_bio(&ssl, &bio, bioSend, bioRecv, waitingRecv);
}

void TlsSession::useNonBlockingBio()
{
    mbedtls_ssl_set_bio(&ssl, &bio, bioSend, bioRecv, nullptr);
}
