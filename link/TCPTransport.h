#pragma once

#include "link/NetSocket.h"
#include "link/Transport.h"

#include <atomic>
#include <memory>
#include <mutex>

class TlsSession;

// A transport over one TCP socket, optionally carrying TLS. Constructed
// either without a socket (connect() makes one) or around a socket that a
// listener accepted.
class TCPTransport : public Transport {
public:
    static constexpr int CONNECT_TIMEOUT_MS = 7000;
    static constexpr int ENOBUFS_RETRIES = 15;
    static constexpr int ENOBUFS_RETRY_DELAY_MS = 333;

    static constexpr int TLS_READ_TIMEOUT_MS = 5000;
    static constexpr int TLS_HANDSHAKE_REPEAT_TIMEOUT_MS = 1500;
    static constexpr int TLS_HANDSHAKE_DEADLINE_MS = 10000;
    static constexpr int TLS_CLOSE_NOTIFY_LIMIT_MS = 1000;
    static constexpr int PASSWORD_WAIT_LIMIT_MS = 60000;

    // socketDescriptor: an accepted socket (owned from now on) or -1. With
    // TLS and a socket the handshake runs here; serviceStop, when given, cuts
    // it (and a password question) short.
    TCPTransport(int socketDescriptor, Application* application, const wxString& host, int port, bool useTLS,
                 const std::atomic<bool>* serviceStop = nullptr);
    ~TCPTransport() override;

    bool isClosed() override;
    wxString connect() override;
    void close() override;
    wxString getPeerCertificateInfo() override;
    void freeSSL() override;
    int getLastSSLError() override;
    int recv(void* buffer, int length) override;
    int readAvailable(void* buffer, int length) override;
    int readSSL(void* buffer, int length) override;
    int send(const void* bytes, int length) override;
    int writeSSL(const void* bytes, int length) override;
    int trySend(const void* bytes, int length) override;
    int getPeerName(sockaddr* address, socklen_t* length) override;

    // Plain TCP connect with a time-out per address; "" or the reason.
    wxString connectSocket();
    // TLS connect and handshake; "" or the reason.
    wxString connectSSL();
    // TLS handshake on the accepted socket; failures are logged.
    void setupPassedInSecureSocket();
    // True when the handshake of an accepted socket failed.
    bool secureSetupFailed() const { return secureSetupFailed_.load(std::memory_order_acquire); }

    // A host of the shape 00:11:22:33:44:55 names a MAC address, not a host.
    static bool isMacAddress(const wxString& host);
    // recv flags for the platform version the library reports.
    static int receiveFlagsFor(int osMajor, int osMinor);
    int receiveFlags() const { return receiveFlags_; }
    int socketDescriptor() const { return socketDescriptor_; }

protected:
    bool isClosing() const { return closing_.load(std::memory_order_acquire); }
    void setLastSSLError(int code) { lastSSLError_ = code; }
    net_context& tlsSocket() { return tlsSocket_; }

private:
    // Sends the TLS close notification (TLS side), for at most a second.
    void sslCloseNotify();
    // Loads the certificates into the session; "" and the flag set on success.
    wxString initSSL(TlsSession& session, bool* success);
    // Asks the user for the key password; the 64-byte buffer gets it, or
    // stays empty.
    void askClientCertPassword(char* buffer);
    // Seeds, configures and shakes hands on the session over the TLS socket;
    // "" or the failure text with the prefix in front.
    wxString seedAndHandshake(TlsSession& session, const wxString& prefix, bool connected);
    // One TLS read or write with the session locked; waits outside the lock
    // for a retry, or returns -1 with EAGAIN when told not to wait.
    int tlsTransfer(bool write, void* buffer, int length, bool waitForRetry);
    // One TLS write attempt that never waits (-1 with EAGAIN instead).
    int tryWriteSSL(const void* bytes, int length);
    bool tlsStopping();
    // A plain receive with these flags, riding out a short lack of buffers.
    int receive(void* buffer, int length, int flags);

    std::atomic<int> socketDescriptor_;
    net_context tlsSocket_;
    // A socket that close() shut down. The send and receive threads may still
    // be about to use its number, so it is released only with the transport,
    // never to be confused with a descriptor opened meanwhile.
    int retiredDescriptor_ = -1;
    std::atomic<int> lastSSLError_{0};
    int receiveFlags_;
    std::atomic<bool> closing_{false};
    const std::atomic<bool>* serviceStop_;
    std::atomic<bool> secureSetupFailed_{false};
    // Every library call on the session is made under this lock: the library
    // is not thread-safe and its read path also writes (alerts).
    std::mutex tlsMutex_;
    std::unique_ptr<TlsSession> tls_;
};
