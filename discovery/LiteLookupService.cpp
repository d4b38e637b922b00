#include "discovery/LiteLookupService.h"

#include "core/Application.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/LanguageText.h"
#include "core/UniqueFd.h"
#include "core/Utf8Text.h"
#include "discovery/MdnsCodec.h"
#include "link/PeerQuota.h"
#include "link/TCPTransport.h"

#include <wx/log.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace {

// One silent wait of the search; lookupTimeout_ of them end it.
constexpr int kSilentWaitMs = 1000;

// The "please wait" text goes out once, when the first search of the run
// starts, and is taken back by the first search that ends.
enum FirstSearch { NOT_SHOWN, SHOWN, DONE };
std::atomic<int> firstSearch{NOT_SHOWN};

struct IfAddrs {
    ifaddrs* list = nullptr;
    ~IfAddrs()
    {
        if (list != nullptr)
            ::freeifaddrs(list);
    }
};

// One search socket on the interface address, joined to the mDNS group;
// invalid when the interface cannot be used.
UniqueFd openClientSocket(const in_addr& interfaceAddress)
{
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!sock)
        return sock;
    const int one = 1;
    const unsigned char ttl = 1;
    const unsigned char loop = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    ::setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    ::setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);

    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = ::inet_addr(mdnscodec::kMdnsGroup);
    membership.imr_interface = interfaceAddress;
    if (::setsockopt(sock.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
        return UniqueFd();
    ::setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof interfaceAddress);

    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
        return UniqueFd();
    const int flags = ::fcntl(sock.get(), F_GETFL);
    if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return UniqueFd();
    return sock;
}

// Every usable IPv4 interface address but 127.0.0.1, at most `limit`; false
// when the interfaces cannot be listed.
bool openClientSockets(std::vector<UniqueFd>& sockets, size_t limit)
{
    IfAddrs addresses;
    if (::getifaddrs(&addresses.list) != 0)
        return false;
    for (ifaddrs* ifa = addresses.list; ifa != nullptr && sockets.size() < limit; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
        if (address.s_addr == htonl(INADDR_LOOPBACK))
            continue;
        UniqueFd sock = openClientSocket(address);
        if (sock)
            sockets.push_back(std::move(sock));
    }
    return true;
}

// A name that is not UTF-8 keeps its valid parts rather than becoming "";
// anyone on the network may have sent it, so it is made printable too.
wxString nameText(const std::string& name)
{
    return utf8text::printable(utf8text::decode(name.data(), name.size()));
}

// Shared by the plain and the TLS search: the cap is on what auto-find as a
// whole may open.
PeerQuota& foundConnections()
{
    static const std::shared_ptr<PeerQuota> quota = PeerQuota::make(LiteLookupService::kMaxFoundConnections, 0);
    return *quota;
}

// Responders answer from the mDNS port (RFC 6762); anything else is not an
// answer to our question.
bool fromMdnsPort(const sockaddr_storage& sender, socklen_t length)
{
    return sender.ss_family == AF_INET && length >= sizeof(sockaddr_in) &&
           ntohs(reinterpret_cast<const sockaddr_in&>(sender).sin_port) == mdnscodec::kMdnsPort;
}

uint16_t boundPort(int fd)
{
    sockaddr_in own{};
    socklen_t length = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0)
        return 0;
    return ntohs(own.sin_port);
}

}  // namespace

LiteLookupService::LiteLookupService(Application* application, const wxString& name, const wxString& description,
                                     const wxString& serviceType)
    : LookupService(application, name, description),
      serviceType_(serviceType.ToStdString()),
      // Kept in 8 bits as configured: 260 becomes 4.
      lookupTimeout_(static_cast<uint8_t>(application_->readConfigInt(kTimeoutKey, kDefaultTimeoutS))),
      useTLS_(name.Contains("SSL"))
{
    if (autoFindOn())
        start();
}

LiteLookupService::~LiteLookupService()
{
    stopThread();
}

void LiteLookupService::resetFirstSearch()
{
    firstSearch.store(NOT_SHOWN);
}

bool LiteLookupService::autoFindOn()
{
    return application_->readConfigBool("/General/AutoFind", application_->autoFindDefaultValue());
}

void LiteLookupService::start()
{
    if (!isStopped())
        return;
    if (startThread())
        wxLogMessage("Auto-find (%s) on", name());
}

void LiteLookupService::stop()
{
    if (isStopped())
        return;
    stopThread();
    wxLogMessage("Auto-find (%s) stopped", name());
}

void LiteLookupService::refresh()
{
    if (!autoFindOn())
        return;
    // One whose thread could not be had tries again.
    if (isStopped())
        start();
    else
        restartThread();
}

void LiteLookupService::handleDatagram(const uint8_t* data, size_t length, bool preferIPv6,
                                       std::set<std::string>& posted)
{
    if (posted.size() >= kMaxServersPerSearch || !mdnscodec::answersQuery(data, length, serviceType_))
        return;
    const auto answer = mdnscodec::parseDatagram(data, length);
    if (!answer)
        return;
    const auto found = mdnscodec::foundServer(*answer, preferIPv6);
    if (!found)
        return;
    const std::string key = found->host + " " + std::to_string(found->port);
    if (posted.count(key) != 0)
        return;
    std::unique_ptr<PeerQuota::Ticket> slot = foundConnections().take(PeerQuota::Key());
    if (!slot)
        return;
    posted.insert(key);
    if (posted.size() == kMaxServersPerSearch)
        wxLogMessage("Auto-find (%s) took %u servers; this search takes no more", name(),
                     static_cast<unsigned>(kMaxServersPerSearch));
    auto transport =
        std::make_unique<TCPTransport>(-1, application_, wxString::FromUTF8(found->host), found->port, useTLS_);
    transport->holdForLife(std::move(slot));
    postServerFound(this, std::move(transport), nameText(found->name));
}

void LiteLookupService::lookupThreadRoutine()
{
    int expected = NOT_SHOWN;
    if (firstSearch.compare_exchange_strong(expected, SHOWN))
        eventbus::postString(ID_SEARCH_STATUS_TEXT, lookupLanguageString("PLEASE_WAIT_SEARCHING_HUBS"));

    std::vector<UniqueFd> sockets;
    if (!openClientSockets(sockets, kMaxSockets))
        wxLogMessage("Unable to get interface addresses for quering mDNS");

    if (!sockets.empty()) {
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_addr.s_addr = ::inet_addr(mdnscodec::kMdnsGroup);
        group.sin_port = htons(mdnscodec::kMdnsPort);
        for (const UniqueFd& sock : sockets) {
            const std::vector<uint8_t> query = mdnscodec::buildQuery(serviceType_, boundPort(sock.get()));
            if (!query.empty())
                ::sendto(sock.get(), query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                         sizeof group);
        }

        const bool preferIPv6 = application_->preferIPv6Enabled();
        const auto searchEnd = std::chrono::steady_clock::now() + std::chrono::seconds(kMaxSearchS);
        std::set<std::string> posted;
        std::vector<uint8_t> buffer(mdnscodec::kDatagramBufferSize);
        unsigned emptyWaits = 0;
        // poll rather than select: a socket's number may lie above FD_SETSIZE
        // in a busy process.
        std::vector<pollfd> waits;
        for (const UniqueFd& sock : sockets)
            waits.push_back({sock.get(), POLLIN, 0});
        // Last, so that the sockets are waits[0, sockets.size()); without a
        // descriptor (-1, which poll skips) the stop is seen within a wait.
        waits.push_back({stopSource().descriptor(), POLLIN, 0});
        // At least one wait, however the timeout is set.
        do {
            for (pollfd& w : waits)
                w.revents = 0;
            if (::poll(waits.data(), waits.size(), kSilentWaitMs) <= 0) {
                ++emptyWaits;
                continue;
            }
            for (size_t i = 0; i < sockets.size(); ++i) {
                const pollfd& w = waits[i];
                if ((w.revents & POLLIN) == 0)
                    continue;
                sockaddr_storage sender{};
                socklen_t senderLength = sizeof sender;
                const ssize_t received = ::recvfrom(w.fd, buffer.data(), buffer.size(), 0,
                                                    reinterpret_cast<sockaddr*>(&sender), &senderLength);
                if (received > 0 && fromMdnsPort(sender, senderLength))
                    handleDatagram(buffer.data(), static_cast<size_t>(received), preferIPv6, posted);
            }
        } while (emptyWaits < lookupTimeout_ && !stopRequested() && std::chrono::steady_clock::now() < searchEnd);
    }
    sockets.clear();

    int shown = SHOWN;
    if (firstSearch.compare_exchange_strong(shown, DONE))
        eventbus::postString(ID_SEARCH_STATUS_TEXT, wxString());
}
