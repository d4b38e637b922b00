#include "discovery/ReverseLookupService.h"

#include "core/Application.h"
#include "core/UniqueFd.h"
#include "discovery/LiteLookupService.h"
#include "link/ConnectionManager.h"
#include "link/TCPTransport.h"

#include <wx/log.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

namespace {

constexpr int kWaitMs = 1000;

// Out of descriptors or buffers: the peer stays queued and is taken later.
bool lacksResources(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Shared by the plain and the TLS listener: the caps are on what dialling
// in as a whole may hold.
PeerQuota& dialledIn()
{
    static const std::shared_ptr<PeerQuota> quota =
        PeerQuota::make(ReverseLookupService::kMaxDialledIn, ReverseLookupService::kMaxDialledInPerPeer,
                        ReverseLookupService::kMaxDialledInPerNetwork);
    return *quota;
}

// The call that refused an address to listen on, and why.
struct ListenFailure {
    const char* step = nullptr;
    int error = 0;  // the call's errno, when it set one
    wxString reason;
};

// A listening socket on one address (both families on an IPv6 one), its
// port text in `boundPort`; invalid when a call refused it.
UniqueFd listenOn(const addrinfo& ai, char (&boundPort)[32], ListenFailure& failure)
{
    UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol));
    int off = 0;
    int on = 1;
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    int rc = 0;
    if (!fd.valid())
        failure.step = "socket";
    else if (ai.ai_family != AF_INET && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
        failure.step = "IPV6_V6ONLY";
    else if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        failure.step = "SO_REUSEADDR";
    else if (::bind(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0)
        failure.step = "bind";
    else if (::listen(fd.get(), 10) != 0)
        failure.step = "listen";
    else if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0)
        failure.step = "getsockname";
    else if ((rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), boundLength, nullptr, 0, boundPort,
                                 sizeof boundPort, NI_NUMERICSERV)) != 0) {
        failure.step = "getnameinfo";
        failure.reason = wxString(::gai_strerror(rc), wxConvLibc);
        return UniqueFd();
    }
    if (failure.step == nullptr)
        return fd;
    failure.error = errno;
    failure.reason = wxString(std::strerror(failure.error), wxConvLibc);
    return UniqueFd();
}

// "ADDRESS port PORT, STEP failed: REASON" for one listening address tried.
wxString listenFailureText(const addrinfo& ai, const wxString& portText, const ListenFailure& failure)
{
    char host[NI_MAXHOST] = "?";
    ::getnameinfo(ai.ai_addr, ai.ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    return wxString::Format("%s port %s, %s failed: %s", wxString(host, wxConvLibc), portText, failure.step,
                            failure.reason);
}

static_assert(ReverseLookupService::kMaxDialledIn + LiteLookupService::kMaxFoundConnections <
                  ConnectionManager::kMaxConnections,
              "the hubs the user added keep room in the connection table");

}  // namespace

ReverseLookupService::ReverseLookupService(Application* application)
    : ReverseLookupService(application, "Reverse", "Reverse Lookup",
                           Twin{"ReverseLookupService", "/General/ReverseLookup", "/General/ReverseLookupPort", 17600,
                                false,
                                "Error '%s' trying to getaddrinfo for reverse socket server",
                                "Error '%s' getting bound port info", "Error %d setting TCP_NODELAY for client, %s",
                                "Error %d for reverse socket accept", "Error selecting server socket, error"})
{
}

ReverseLookupService::ReverseLookupService(Application* application, const wxString& name,
                                           const wxString& description, const Twin& twin)
    : LookupService(application, name, description),
      twin_(twin),
      pendingLogins_(PeerQuota::make(kMaxPendingLogins, kMaxPendingLoginsPerPeer, kMaxPendingLoginsPerNetwork))
{
}

ReverseLookupService::~ReverseLookupService()
{
    stop();
}

// Bound here, before the answer: a listener that runs holds its port, and
// one that cannot have it stays stopped and says why.
void ReverseLookupService::start()
{
    if (!isStopped())
        return;
    listener_ = setupTCPServer();
    if (listener_ && !startThread())
        listener_.reset();
}

void ReverseLookupService::stop()
{
    stopThread();
    listener_.reset();
}

// One switched on that could not bind its port or have its thread tries
// again.
void ReverseLookupService::refresh()
{
    if (isStopped() && application_->readConfigBool(twin_.switchKey, false))
        start();
}

wxString ReverseLookupService::peerHostText(const wxString& numericHost)
{
    wxString host = numericHost.Upper();
    if (host.StartsWith("::FFFF:"))
        host.Replace("::FFFF:", "");
    return host;
}

PeerQuota::Key ReverseLookupService::quotaKey(const sockaddr_storage& peer, const std::string& hostText)
{
    if (peer.ss_family != AF_INET6)
        return PeerQuota::Key(hostText);
    const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&address))
        return PeerQuota::Key(hostText);
    char prefix[40] = {};
    const uint8_t* b = address.s6_addr;
    std::snprintf(prefix, sizeof prefix, "%02X%02X:%02X%02X:%02X%02X:%02X%02X::/64", b[0], b[1], b[2], b[3], b[4], b[5],
                  b[6], b[7]);
    return PeerQuota::Key(hostText, prefix);
}

void ReverseLookupService::lookupThreadRoutine()
{
    serveSockets(listener_.get());
}

UniqueFd ReverseLookupService::setupTCPServer()
{
    const long port = application_->readConfigLong(twin_.portKey, twin_.defaultPort);
    const wxString portText = wxString::Format("%ld", port);
    const wxString initFailed = wxString::Format("Failed to initialize the %s due to an error", twin_.unit);

    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const wxScopedCharBuffer service = portText.utf8_str();
    // Port 0 gives no service, which fails the resolution: no listener.
    const int rc = ::getaddrinfo(nullptr, port == 0 ? nullptr : service.data(), &hints, &found);
    if (rc != 0) {
        const wxString reason(::gai_strerror(rc), wxConvLibc);
        wxLogMessage(twin_.resolveFailed, reason);
        wxLogError("%s: no address for port %s: %s", initFailed, portText, reason);
        return UniqueFd();
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

    const addrinfo* first = list.get();
    if (application_->preferIPv6Enabled())
        for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next)
            if (ai->ai_family == AF_INET6) {
                first = ai;
                break;
            }

    UniqueFd listener;
    int family = AF_UNSPEC;
    char boundPort[32] = {};
    // Why each address tried was refused, for the user who must free the
    // port or choose another.
    wxString failures;
    bool inUse = false;
    for (const addrinfo* ai = first; ai != nullptr && !listener; ai = ai->ai_next) {
        ListenFailure failure;
        listener = listenOn(*ai, boundPort, failure);
        if (listener) {
            family = ai->ai_family;
        } else {
            failures += (failures.empty() ? "" : "; ") + listenFailureText(*ai, portText, failure);
            inUse = inUse || failure.error == EADDRINUSE;
        }
    }
    if (!listener) {
        wxLogError("%s: %s", initFailed, failures.empty() ? wxString("no address to listen on") : failures);
        // Whoever holds it, the user must free it or choose another.
        if (inUse)
            failedToStart(wxString::Format("port %s is in use", portText));
        return UniqueFd();
    }
    wxLogMessage("%s listening on port %s %s", twin_.unit, wxString(boundPort, wxConvLibc),
                 family == AF_INET6 ? "(IPv6 dual-stack)" : "");
    return listener;
}

void ReverseLookupService::serveSockets(int listener)
{
    int backoffMs = 0;  // not 0 while accept lacks resources
    bool refusing = false;
    bool evicting = false;  // the last peer taken was given the place of another
    // -1 when no descriptor could be had: poll skips it, and the stop is
    // then seen within a wait.
    const int stopFd = stopSource().descriptor();
    while (!stopRequested()) {
        joinHandshakes(false);
        // poll, not select: the listener's number may be above what an
        // fd_set holds. The time bound lets ended handshake threads be
        // joined while no server dials in.
        pollfd p[2] = {{listener, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int ready = ::poll(p, 2, kWaitMs);
        if (ready == 0 || (ready < 0 && errno == EINTR) || (ready > 0 && p[0].revents == 0))
            continue;
        if (ready < 0) {
            wxLogError("%s", twin_.waitFailed);
            break;
        }
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        UniqueFd accepted(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC));
        if (!accepted) {
            const int err = errno;
            // A peer that gave up between the wait and the accept is no
            // reason to stop listening.
            if (err == ECONNABORTED || err == EINTR || err == EAGAIN)
                continue;
            if (!lacksResources(err)) {
                wxLogError(twin_.acceptFailed, err);
                break;
            }
            // Logged once per spell: the listener keeps trying while the
            // connections holding the descriptors end.
            if (backoffMs == 0)
                wxLogError(twin_.acceptFailed, err);
            backoffMs = backoffMs == 0 ? kAcceptBackoffFirstMs : std::min(2 * backoffMs, kAcceptBackoffLimitMs);
            pollfd stopped{stopFd, POLLIN, 0};
            ::poll(&stopped, 1, backoffMs);
            continue;
        }
        if (backoffMs != 0)
            wxLogMessage("%s accepts servers again", twin_.unit);
        backoffMs = 0;
        char host[255] = {};
        char port[32] = {};
        const int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&peer), peerLength, host, sizeof host, port,
                                     sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
        if (rc != 0) {
            wxLogMessage(twin_.peerUnreadable, wxString(::gai_strerror(rc), wxConvLibc));
            continue;
        }
        const wxString hostText = peerHostText(wxString(host, wxConvLibc));
        const PeerQuota::Key key = quotaKey(peer, hostText.ToStdString());
        std::unique_ptr<PeerQuota::Ticket> life = dialledIn().take(key);
        if (!life) {
            if (!refusing)
                wxLogMessage("%s refused %s: too many servers from there or in all are connected", twin_.unit,
                             hostText);
            refusing = true;
            continue;
        }
        // A second descriptor of the socket, through which the peer can be
        // ended when a newer one takes its place, whoever holds the socket
        // then.
        UniqueFd watch(::fcntl(accepted.get(), F_DUPFD_CLOEXEC, 0));
        PeerQuota::Share gaveWay = PeerQuota::Share::None;
        // Without a second descriptor it cannot be ended from here: it
        // neither gives way nor takes another's place, and its login
        // deadline still ends it.
        std::unique_ptr<PeerQuota::Ticket> ticket =
            watch ? pendingLogins_->takeOrEvictOldest(
                        key, [w = std::make_shared<UniqueFd>(std::move(watch))] { ::shutdown(w->get(), SHUT_RDWR); },
                        &gaveWay)
                  : pendingLogins_->take(key);
        if (!ticket) {
            // Once per spell of refusals, which a flood would repeat without end.
            if (!refusing)
                wxLogMessage("%s refused %s: too many servers from there or in all wait for their login",
                             twin_.unit, hostText);
            refusing = true;
            continue;
        }
        if (gaveWay != PeerQuota::Share::None && !refusing && !evicting)
            logGivingWay(gaveWay, hostText);
        evicting = gaveWay != PeerQuota::Share::None;
        refusing = false;
        int on = 1;
        if (::setsockopt(accepted.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
            const int err = errno;
            wxLogMessage(twin_.noDelayFailed, err, wxString(std::strerror(err), wxConvLibc));
            continue;
        }
        const int sourcePort = static_cast<int>(std::strtol(port, nullptr, 10));
        admit(accepted.release(), hostText, sourcePort, std::move(ticket), std::move(life));
    }
    joinHandshakes(true);
    // Closed by stop(), after the join; peers are refused from now on.
    ::shutdown(listener, SHUT_RDWR);
    wxLogMessage("%s stopped", twin_.unit);
}

void ReverseLookupService::logGivingWay(PeerQuota::Share share, const wxString& hostText)
{
    if (share == PeerQuota::Share::Total)
        wxLogMessage("%s: all %u places of servers waiting for their login are taken; the one that waited "
                     "longest of the address or /64 that holds the most gives way to %s",
                     twin_.unit, static_cast<unsigned>(kMaxPendingLogins), hostText);
    else if (share == PeerQuota::Share::Peer)
        wxLogMessage("%s: all %u places of servers from %s waiting for their login are taken; the one that waited "
                     "longest gives way",
                     twin_.unit, static_cast<unsigned>(kMaxPendingLoginsPerPeer), hostText);
    else
        wxLogMessage("%s: all %u places of servers from the /64 of %s waiting for their login are taken; the one "
                     "that waited longest of the address there that holds the most gives way",
                     twin_.unit, static_cast<unsigned>(kMaxPendingLoginsPerNetwork), hostText);
}

void ReverseLookupService::admit(int fd, const wxString& hostText, int sourcePort,
                                 std::unique_ptr<PeerQuota::Ticket> ticket, std::unique_ptr<PeerQuota::Ticket> life)
{
    if (!twin_.useTLS) {
        handOn(fd, hostText, sourcePort, std::move(ticket), std::move(life));
        return;
    }
    handshakes_.emplace_back();
    Handshake& handshake = handshakes_.back();
    try {
        handshake.thread = JoinableThread([this, &handshake, fd, host = hostText.Clone(), sourcePort,
                                        slot = std::move(ticket), lifeSlot = std::move(life)]() mutable {
            handOn(fd, host, sourcePort, std::move(slot), std::move(lifeSlot));
            handshake.ended.store(true, std::memory_order_release);
        });
    } catch (const std::system_error& e) {
        wxLogError("%s: no thread for the TLS handshake with %s (%s)", twin_.unit, hostText,
                   wxString(e.what(), wxConvLibc));
        handshakes_.pop_back();
        ::close(fd);
    }
}

void ReverseLookupService::handOn(int fd, const wxString& hostText, int sourcePort,
                                  std::unique_ptr<PeerQuota::Ticket> ticket, std::unique_ptr<PeerQuota::Ticket> life)
{
    // With TLS the handshake runs here, bounded by its own deadline and cut
    // short by stop.
    auto transport = std::make_unique<TCPTransport>(fd, application_, hostText, sourcePort, twin_.useTLS,
                                                    &stopSource());
    // A failed handshake was logged; the server is not handed on.
    if (transport->secureSetupFailed())
        return;
    transport->holdUntilLogin(std::move(ticket));
    transport->holdForLife(std::move(life));
    postServerFound(this, std::move(transport), hostText);
}

void ReverseLookupService::joinHandshakes(bool all)
{
    for (auto it = handshakes_.begin(); it != handshakes_.end();) {
        if (all || it->ended.load(std::memory_order_acquire)) {
            it->thread.join();
            it = handshakes_.erase(it);
        } else {
            ++it;
        }
    }
}
