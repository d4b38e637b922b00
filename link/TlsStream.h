#pragma once

#include "link/ByteStream.h"

#include <wx/string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

class StopSource;
struct TlsSession;
struct net_context;

// The stream of a TLS transport: records through the session that the
// handshake left, over the transport's TLS socket. The send and receive
// threads share the session, and a third thread may close it; every library
// call is made under one lock, and no wait for the socket holds it.
class TlsStream : public ByteStream {
public:
    // closing: the transport's close; it ends every wait here at once, and
    // from then on reads and writes answer 0.
    TlsStream(net_context& socket, StopSource& closing);
    ~TlsStream() override;

    int read(void* buffer, int length) override;
    int write(const void* bytes, int length) override;
    int tryWrite(const void* bytes, int length) override;
    int errorNumber(int) const override { return lastError(); }
    // The close notification, for at most `limit`, then the socket's shutdown.
    void shutdown() override;

    // Takes the session once its handshake is done.
    void attach(std::unique_ptr<TlsSession> session);
    // Frees the session and the socket it ran over.
    void release();
    // One line describing the peer's certificate; "" without a session.
    wxString peerCertificateInfo();
    // The last negative result of a read or write, 0 before any.
    int lastError() const { return lastError_.load(std::memory_order_relaxed); }

    static constexpr std::chrono::milliseconds kCloseNotifyLimit{1000};

private:
    int transfer(bool write, void* buffer, int length, bool waitForRetry);
    // Waits until the socket is ready for `events` or the close came.
    void waitForSocket(int fd, short events);
    bool isClosing() const;

    net_context& socket_;
    StopSource& closing_;
    // The close's descriptor, taken at attach, before the threads that wait
    // on it start; -1 when none could be had.
    int closingDescriptor_ = -1;
    std::atomic<int> lastError_{0};
    std::mutex mutex_;
    std::unique_ptr<TlsSession> session_;
};
