#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace simserver {

// The server's TLS settings: its certificate and key, and optionally the CA
// that client certificates are checked against (a client without one is
// still accepted; the test reads who it was).
struct SimTlsSettings {
    std::string certificate;
    std::string key;
    std::string clientCa;
    bool enabled() const { return !certificate.empty(); }
};

// One server-side TLS session over a non-blocking socket, written with
// OpenSSL so that it shares no code with the client's TLS library. The
// serving thread reads while other threads send: every library call on the
// session is made under one lock, and waits happen outside it.
class SimTlsStream {
public:
    enum Result { kDone, kWantRead, kWantWrite, kClosed, kFailed };

    // Null with the reason when the settings cannot be loaded.
    static std::shared_ptr<SimTlsStream> make(const SimTlsSettings& settings, int fd, std::string& why);
    ~SimTlsStream();
    SimTlsStream(const SimTlsStream&) = delete;
    SimTlsStream& operator=(const SimTlsStream&) = delete;

    // The server's handshake, bounded by the time limit.
    bool accept(std::chrono::milliseconds limit, std::string& why);
    // As the TLS server of a socket it opened itself: the same handshake.
    // One step each; `done` gets the bytes moved when the result is kDone.
    Result read(void* buffer, size_t length, size_t& done);
    Result write(const void* bytes, size_t length, size_t& done);
    // Asks the client for a new handshake (a HelloRequest) in mid-stream.
    bool renegotiate();
    void closeNotify();
    // The client certificate's subject in one line, "none" without one.
    std::string peerSubject();
    std::string version();

private:
    SimTlsStream() = default;
    Result classify(int r);
    std::mutex mutex_;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
};

}  // namespace simserver
