/*
 * Runs the server side of a TLS session with OpenSSL over a socket descriptor the caller supplies.
 * make builds a context and a session, loads the certificate chain and key, asks clients for
 * certificates when a client CA is set, and puts the session in server mode, so accept must finish
 * the handshake before read or write are used. Every session call clears the OpenSSL error queue
 * and runs under mutex_, and classify maps SSL_get_error onto the small Result set. accept waits
 * on the socket with poll outside the lock, so other threads can use the session while it waits.
 */
#include "SimTls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <poll.h>

namespace simserver {

namespace {

// Takes the oldest queued OpenSSL error, formats it after `what` and empties the queue; with
// nothing queued the text reads "no detail".
std::string lastError(const std::string& what)
{
    unsigned long code = ERR_get_error();
    char text[256] = "no detail";
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return what + ": " + text;
}

}  // namespace

std::shared_ptr<SimTlsStream> SimTlsStream::make(const SimTlsSettings& settings, int fd, std::string& why)
{
    // The constructor is private, so streams only come from here; on any failure below, dropping
    // the pointer runs the destructor, which frees whatever context or session was already made.
    std::shared_ptr<SimTlsStream> stream(new SimTlsStream());
    stream->fd_ = fd;
    stream->context_ = SSL_CTX_new(TLS_server_method());
    if (stream->context_ == nullptr) {
        why = lastError("SSL_CTX_new");
        return nullptr;
    }
    // The client's library speaks TLS 1.2; renegotiation exists only there.
    SSL_CTX_set_max_proto_version(stream->context_, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(stream->context_, settings.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(stream->context_, settings.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        why = lastError("server certificate");
        return nullptr;
    }
    if (!settings.clientCa.empty()) {
        if (SSL_CTX_load_verify_locations(stream->context_, settings.clientCa.c_str(), nullptr) != 1) {
            why = lastError("client CA");
            return nullptr;
        }
        // SSL_VERIFY_PEER without a fail-if-no-certificate flag: a client that sends no
        // certificate still completes the handshake, while one whose certificate does not chain to
        // the CA fails it.
        SSL_CTX_set_verify(stream->context_, SSL_VERIFY_PEER, nullptr);
    }
    stream->ssl_ = SSL_new(stream->context_);
    if (stream->ssl_ == nullptr || SSL_set_fd(stream->ssl_, fd) != 1) {
        why = lastError("SSL_new");
        return nullptr;
    }
    // Server mode: the first SSL_do_handshake in accept waits for the client's hello.
    SSL_set_accept_state(stream->ssl_);
    return stream;
}

SimTlsStream::~SimTlsStream()
{
    if (ssl_ != nullptr)
        SSL_free(ssl_);
    if (context_ != nullptr)
        SSL_CTX_free(context_);
}

SimTlsStream::Result SimTlsStream::classify(int r)
{
    // Any other error, such as a syscall or protocol failure, is kFailed, and the queue is emptied
    // so it does not leak into the next call.
    switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ: return kWantRead;
    case SSL_ERROR_WANT_WRITE: return kWantWrite;
    case SSL_ERROR_ZERO_RETURN: return kClosed;
    default: ERR_clear_error(); return kFailed;
    }
}

bool SimTlsStream::accept(std::chrono::milliseconds limit, std::string& why)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // One handshake step runs per loop under the lock, then the socket is polled in the direction
    // OpenSSL asked for, at most 100 ms at a time so the deadline is checked again; with 250 ms
    // left the waits are at most 100, 100 and 50 ms.
    for (;;) {
        Result result;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ERR_clear_error();
            const int r = SSL_do_handshake(ssl_);
            if (r == 1)
                return true;
            result = classify(r);
            if (result != kWantRead && result != kWantWrite) {
                why = lastError("handshake");
                return false;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            why = "handshake: timed out";
            return false;
        }
        pollfd p{fd_, static_cast<short>(result == kWantRead ? POLLIN : POLLOUT), 0};
        ::poll(&p, 1, static_cast<int>(left.count() < 100 ? left.count() : 100));
    }
}

SimTlsStream::Result SimTlsStream::read(void* buffer, size_t length, size_t& done)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ERR_clear_error();
    // On kWantRead or kWantWrite nothing was moved; the caller waits on the socket and calls
    // again.
    const int r = SSL_read_ex(ssl_, buffer, length, &done);
    return r == 1 ? kDone : classify(r);
}

SimTlsStream::Result SimTlsStream::write(const void* bytes, size_t length, size_t& done)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ERR_clear_error();
    const int r = SSL_write_ex(ssl_, bytes, length, &done);
    return r == 1 ? kDone : classify(r);
}

bool SimTlsStream::renegotiate()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ERR_clear_error();
    if (SSL_renegotiate(ssl_) != 1)
        return false;
    const int r = SSL_do_handshake(ssl_);
    // A handshake still waiting for the client counts as success; the rest of it runs inside later
    // read and write calls.
    const Result result = r == 1 ? kDone : classify(r);
    return result != kFailed && result != kClosed;
}

void SimTlsStream::closeNotify()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ERR_clear_error();
    // Sends close_notify once; the result is ignored, so the client's own close_notify is not
    // awaited.
    SSL_shutdown(ssl_);
}

std::string SimTlsStream::peerSubject()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The get1 call takes a reference, which X509_free gives back once the subject has been copied
    // into text.
    X509* peer = SSL_get1_peer_certificate(ssl_);
    if (peer == nullptr)
        return "none";
    char text[512] = {};
    X509_NAME_oneline(X509_get_subject_name(peer), text, sizeof text);
    X509_free(peer);
    return text;
}

std::string SimTlsStream::version()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return SSL_get_version(ssl_);
}

}  // namespace simserver
