#pragma once

#include "link/NetSocket.h"
#include "link/Transport.h"

#include <atomic>

// A transport over one TCP socket, optionally carrying TLS. Constructed
// either without a socket (connect() makes one) or around a socket that a
// listener accepted.
class TCPTransport : public Transport {
public:
    static constexpr int CONNECT_TIMEOUT_MS = 7000;
    static constexpr int ENOBUFS_RETRIES = 15;
    static constexpr int ENOBUFS_RETRY_DELAY_MS = 333;

    // socketDescriptor: an accepted socket (owned from now on) or -1.
    TCPTransport(int socketDescriptor, Application* application, const wxString& host, int port, bool useTLS);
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
    // Sends the TLS close notification (TLS side).
    void sslCloseNotify();

    std::atomic<int> socketDescriptor_;
    net_context tlsSocket_;
    // A socket that close() shut down. The send and receive threads may still
    // be about to use its number, so it is released only with the transport,
    // never to be confused with a descriptor opened meanwhile.
    int retiredDescriptor_ = -1;
    std::atomic<int> lastSSLError_{0};
    int receiveFlags_;
    std::atomic<bool> closing_{false};
};
