#pragma once

#include "core/StopSource.h"
#include "link/NetSocket.h"
#include "link/PlainStream.h"
#include "link/TlsStream.h"
#include "link/Transport.h"

#include <atomic>

struct TlsSession;

// A transport over one TCP socket, optionally carrying TLS. Constructed
// either without a socket (connect() makes one) or around a socket that a
// listener accepted.
class TCPTransport : public Transport {
public:
    static constexpr int kConnectTimeoutMs = 7000;

    static constexpr int kTlsReadTimeoutMs = 5000;
    static constexpr int kTlsHandshakeRepeatTimeoutMs = 1500;
    static constexpr int kTlsHandshakeDeadlineMs = 10000;
    static constexpr int kPasswordWaitLimitMs = 60000;

    // socketDescriptor: an accepted socket (owned from now on) or -1. With
    // TLS and a socket the handshake runs here; serviceStop, when given, cuts
    // it (and a password question) short, and is not kept beyond it.
    TCPTransport(int socketDescriptor, Application* application, const wxString& host, int port, bool useTLS,
                 StopSource* serviceStop = nullptr);
    ~TCPTransport() override;

    bool isClosed() override;
    wxString connect() override;
    void close() override;
    wxString getPeerCertificateInfo() override;
    void freeSSL() override;
    int getLastSSLError() override;
    int recv(void* buffer, int length) override;
    int readSSL(void* buffer, int length) override;
    int send(const void* bytes, int length) override;
    int writeSSL(const void* bytes, int length) override;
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

private:
    // receiveFlagsFor this platform, asked once.
    static int platformReceiveFlags();
    bool isClosing() const { return closing_.stopRequested(); }
    // Loads the certificates into the session; "" and the flag set on success.
    wxString initSSL(TlsSession& session, bool* success);
    // Asks the user for the key password; the 64-byte buffer gets it, or
    // stays empty.
    void askClientCertPassword(char* buffer);
    // Seeds, configures and shakes hands on the session over the TLS socket;
    // "" or the failure text with the prefix in front.
    wxString seedAndHandshake(TlsSession& session, const wxString& prefix, bool connected);

    std::atomic<int> socketDescriptor_;
    net_context tlsSocket_;
    // A socket that close() shut down. The send and receive threads may still
    // be about to use its number, so it is released only with the transport,
    // never to be confused with a descriptor opened meanwhile.
    int retiredDescriptor_ = -1;
    int receiveFlags_;
    // Requested by close, never withdrawn: every wait of the streams and of
    // the handshake ends at it.
    StopSource closing_;
    StopSource* serviceStop_;
    std::atomic<bool> secureSetupFailed_{false};
    // The framing uses the one that useTLS chose at construction; the other
    // serves only its own byte operations (recv and send, readSSL and
    // writeSSL). The TLS stream also holds the session and its last error.
    PlainStream plain_;
    TlsStream tls_;
};
