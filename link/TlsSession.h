#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <chrono>
#include <cstdint>

class StopSource;
struct net_context;

// The library state of one TLS client session, initialised together and
// freed together (the configuration refers to the generator and the
// certificates for as long as the context lives). Not thread-safe: its owner
// serialises every call.
struct TlsSession {
    TlsSession();
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    mbedtls_ssl_context ssl;
    mbedtls_ssl_config config;
    mbedtls_pk_context key;
    mbedtls_x509_crt clientChain;
    mbedtls_x509_crt caChain;
    mbedtls_ctr_drbg_context random;
    mbedtls_entropy_context entropy;

    // What the I/O callbacks work on. During the handshake reads wait until
    // data comes, the read time-out or the handshake's deadline passes, or
    // one of the stops is requested, which wakes the wait at once;
    // afterwards they never wait.
    struct Bio {
        net_context* socket = nullptr;
        std::chrono::steady_clock::time_point deadline{};
        StopSource* stops[3] = {nullptr, nullptr, nullptr};
        // A flag set with one of those stops, looked at too.
        const std::atomic<bool>* stopFlag = nullptr;
        bool stopping() const;
    } bio;

    // Handshake with blocking reads bounded by the bio deadline.
    void useWaitingBio();
    // After the handshake: the socket is non-blocking, reads never wait.
    void useNonBlockingBio();
};
