#include "link/TCPTransport.h"

#include "core/UniqueFd.h"
#include "link/TlsSession.h"

#include <wx/log.h>
#include <wx/utils.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

bool setNonBlocking(int fd, bool on)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Connects one address within the time-out; the socket, blocking again, or -1.
int connectAddress(const addrinfo* ai, int timeoutMs)
{
    UniqueFd sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (sock.get() < 0)
        return -1;
    int one = 1;
    if (::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        return -1;
    if (!setNonBlocking(sock.get(), true))
        return -1;
    if (::connect(sock.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS)
            return -1;
        // poll, not select: a descriptor at or above FD_SETSIZE is fine too.
        pollfd p{sock.get(), POLLOUT, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return -1;
        int pending = 0;
        socklen_t length = sizeof pending;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0)
            return -1;
    }
    if (!setNonBlocking(sock.get(), false))
        return -1;
    return sock.release();
}

}  // namespace

TCPTransport::TCPTransport(int socketDescriptor, Application* application, const wxString& host, int port, bool useTLS,
                           StopSource* serviceStop)
    : Transport(application, host, port, useTLS),
      socketDescriptor_(socketDescriptor),
      receiveFlags_(platformReceiveFlags()),
      serviceStop_(serviceStop),
      plain_(socketDescriptor_, receiveFlags_, closing_),
      tls_(tlsSocket_, closing_)
{
    net_init(&tlsSocket_);
    if (useTLS)
        useStream(tls_);
    else
        useStream(plain_);
    if (useTLS && socketDescriptor != -1)
        setupPassedInSecureSocket();
    // Only the handshake above may look at it: the listener's stop of one
    // run is gone once the listener runs again.
    serviceStop_ = nullptr;
}

TCPTransport::~TCPTransport()
{
    // A transport deleted without being closed (a duplicate nobody took)
    // still releases its socket; an accepted TLS socket only once.
    int fd = socketDescriptor_.exchange(-1);
    if (fd >= 0) {
        int shared = fd;
        tlsSocket_.fd.compare_exchange_strong(shared, -1);
        ::close(fd);
    }
    freeSSL();
    if (retiredDescriptor_ >= 0)
        ::close(retiredDescriptor_);
}

int TCPTransport::platformReceiveFlags()
{
    // The same numbers the platform information reports, taken once: listener
    // and connect threads may construct transports at the same time.
    static const int flags = [] {
        int major = 0, minor = 0;
        wxGetOsVersion(&major, &minor);
        return receiveFlagsFor(major, minor);
    }();
    return flags;
}

int TCPTransport::receiveFlagsFor(int osMajor, int osMinor)
{
    return osMajor == 5 && osMinor == 1 ? 0 : MSG_WAITALL;
}

bool TCPTransport::isMacAddress(const wxString& host)
{
    if (host.length() != 17)
        return false;
    for (size_t i : {2, 5, 8, 11, 14})
        if (host[i] != ':')
            return false;
    return true;
}

bool TCPTransport::isClosed()
{
    return socketDescriptor_ == -1;
}

wxString TCPTransport::connect()
{
    return useTLS() ? connectSSL() : connectSocket();
}

wxString TCPTransport::connectSocket()
{
    const wxString portText = wxString::Format("%d", port());
    wxString reason;
    if (isMacAddress(host())) {
        wxLogMessage("Looking up server by MAC not yet supported on this platform");
        reason = "MAC error";
    } else {
        addrinfo hints{};
        hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* found = nullptr;
        int rc = ::getaddrinfo(host().mb_str(wxConvLibc), portText.mb_str(wxConvLibc), &hints, &found);
        if (rc == 0) {
            std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
            for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
                int fd = connectAddress(ai, kConnectTimeoutMs);
                if (fd >= 0) {
                    socketDescriptor_ = fd;
                    return wxString();
                }
            }
            return wxString::Format("Could not connect to %s:%d", host(), port());
        }
        reason = wxString(::gai_strerror(rc), wxConvLibc);
    }
    // Logged as an argument, never as a format: a scoped IPv6 address
    // keeps its "%" as it is.
    return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", reason, host(), portText);
}

void TCPTransport::close()
{
    closing_.requestStop();
    // Wakes the send and receive threads: with TLS after the close
    // notification has gone or its time is up.
    stream().shutdown();
    if (useTLS()) {
        // The number itself stays with the TLS side until freeSSL, after
        // those threads are gone.
        int shared = tlsSocket_.fd;
        if (shared >= 0) {
            socketDescriptor_.compare_exchange_strong(shared, -1);
            return;
        }
    }
    int fd = socketDescriptor_.exchange(-1);
    if (fd < 0)
        return;
    // An accepted TLS socket sits in both places; it is released once.
    int shared = fd;
    tlsSocket_.fd.compare_exchange_strong(shared, -1);
    if (retiredDescriptor_ >= 0)
        ::close(retiredDescriptor_);
    retiredDescriptor_ = fd;
}

int TCPTransport::getLastSSLError()
{
    return tls_.lastError();
}

int TCPTransport::recv(void* buffer, int length)
{
    return plain_.read(buffer, length);
}

int TCPTransport::send(const void* bytes, int length)
{
    return plain_.write(bytes, length);
}

int TCPTransport::getPeerName(sockaddr* address, socklen_t* length)
{
    return ::getpeername(useTLS() ? tlsSocket_.fd.load() : socketDescriptor_.load(), address, length);
}

