// The reverse listeners, each in a network namespace of its own, so that
// their fixed ports are free.
#include "FakeApplication.h"
#include "PrivateNetwork.h"

#include "discovery/ReverseLookupService.h"
#include "discovery/SSLReverseLookupService.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Both the plain and the TLS listener are configured on this port, each through its own /General
// port key.
constexpr uint16_t kPort = 17650;

// True once something listens on the port: binding it then fails.
bool portTaken(uint16_t port)
{
    // If the probe socket cannot be made, the port is reported free, so the polling loop below
    // keeps waiting instead of passing falsely.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(port);
    // Only EADDRINUSE counts as taken. Any other bind error reads as free.
    const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

sockaddr_storage peerAddress(const char* text)
{
    sockaddr_storage peer{};
    const bool v6 = std::strchr(text, ':') != nullptr;
    peer.ss_family = static_cast<sa_family_t>(v6 ? AF_INET6 : AF_INET);
    void* bytes = v6 ? static_cast<void*>(&reinterpret_cast<sockaddr_in6&>(peer).sin6_addr)
                     : static_cast<void*>(&reinterpret_cast<sockaddr_in&>(peer).sin_addr);
    // A text that inet_pton rejects records a non-fatal failure, and the storage is still
    // returned.
    EXPECT_EQ(::inet_pton(peer.ss_family, text, bytes), 1) << text;
    return peer;
}

// The address after this one (the last byte only; the tables stay below 256).
void nextAddress(sockaddr_storage& peer)
{
    if (peer.ss_family == AF_INET6)
        ++reinterpret_cast<sockaddr_in6&>(peer).sin6_addr.s6_addr[15];
    else
        ++reinterpret_cast<uint8_t*>(&reinterpret_cast<sockaddr_in&>(peer).sin_addr)[3];
}

// As the listener names it.
std::string numericHost(const sockaddr_storage& peer)
{
    // The buffer is sized for the longest IPv6 text, so either family fits.
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = peer.ss_family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr);
    ::inet_ntop(peer.ss_family, bytes, text, sizeof text);
    // Passing the text through peerHostText gives the dial test the same upper-cased form, without
    // the mapped prefix, that quotaKey receives from the listener.
    return ReverseLookupService::peerHostText(text).ToStdString();
}

// Both kinds are returned through the base type, so each test drives plain and TLS listeners with
// the same calls.
std::unique_ptr<ReverseLookupService> listener(FakeApplication& app, bool tls)
{
    if (tls)
        return std::make_unique<SSLReverseLookupService>(&app);
    return std::make_unique<ReverseLookupService>(&app);
}

}  // namespace

TEST(ReverseListener, AStopWhileItWaitsForServersEndsItAtOnce)
{
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        // The lambda reports a setup failure as a text starting with '!'. Otherwise it returns
        // key=value lines that privatenet::parse splits.
        const std::string out = privatenet::run("", [&] {
            FakeApplication app;
            app.setLong(tls ? "/General/SSLReverseLookupPort" : "/General/ReverseLookupPort", kPort);
            const std::unique_ptr<ReverseLookupService> service = listener(app, tls);
            service->start();
            bool listening = false;
            // The loop polls for up to 500 rounds of 10 ms, about 5 s. listening keeps the result
            // of the last probe.
            for (int i = 0; i < 500 && !(listening = portTaken(kPort)); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!listening)
                return std::string("!no listener");
            // Its wait for servers has just begun: it is a second long.
            const auto stopping = Clock::now();
            // Timing starts right after the port is seen bound, so the stop lands inside the wait
            // for servers.
            service->stop();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopping).count();
            return "stopMs=" + std::to_string(ms) + "\nstopped=" + std::to_string(service->isStopped()) + "\n";
        });
        // rfind('!', 0) returns 0 only when the output starts with '!', the lambda's failure
        // marker.
        ASSERT_NE(out.rfind('!', 0), 0u) << out;
        auto v = privatenet::parse(out);
        ASSERT_FALSE(v["stopMs"].empty()) << out;
        // The 500 ms bound is half of the one-second wait, so a stop that sat out the wait would
        // fail here.
        EXPECT_LT(std::stol(v["stopMs"]), 500);
        EXPECT_EQ(v["stopped"], "1");
    }
}

// The port is bound before start() returns: one that something else holds
// leaves the listener stopped with the port named, and the refresh after
// the port is free starts it.
TEST(ReverseListener, APortHeldElsewhereLeavesItStoppedUntilARefreshFindsItFree)
{
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        const std::string out = privatenet::run("", [&] {
            FakeApplication app;
            app.setLong(tls ? "/General/SSLReverseLookupPort" : "/General/ReverseLookupPort", kPort);
            app.setBool(tls ? "/General/SSLReverseLookup" : "/General/ReverseLookup", true);
            // any is zero-initialised, so the holder binds the IPv6 wildcard on kPort and listens
            // with a backlog of 1 before the service starts.
            const int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 any{};
            any.sin6_family = AF_INET6;
            any.sin6_port = htons(kPort);
            if (holder < 0 || ::bind(holder, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
                ::listen(holder, 1) != 0)
                return std::string("!no holder");
            const std::unique_ptr<ReverseLookupService> service = listener(app, tls);
            service->start();
            // Both values are read right after start(), with no polling.
            std::string text = "heldStopped=" + std::to_string(service->isStopped()) +
                               "\nwhy=" + service->startFailure().ToStdString() + "\n";
            ::close(holder);
            service->refresh();
            text += "freeStopped=" + std::to_string(service->isStopped()) +
                    "\nlistening=" + std::to_string(portTaken(kPort)) + "\n";
            service->stop();
            // After stop() the probe can bind again, which shows the listening socket was closed.
            return text + "afterStop=" + std::to_string(portTaken(kPort)) + "\n";
        });
        ASSERT_NE(out.rfind('!', 0), 0u) << out;
        auto v = privatenet::parse(out);
        EXPECT_EQ(v["heldStopped"], "1") << out;
        // The failure text names the port exactly: "port 17650 is in use".
        EXPECT_EQ(v["why"], "port " + std::to_string(kPort) + " is in use") << out;
        EXPECT_EQ(v["freeStopped"], "0") << out;
        EXPECT_EQ(v["listening"], "1") << out;
        EXPECT_EQ(v["afterStop"], "0") << out;
    }
}

TEST(ReverseLookup, PeerHostTextIsUpperCaseAndIPv4PeersLoseTheMappedPrefix)
{
    // The IPv4-mapped prefix is dropped, while hex digits in IPv6 text are upper-cased.
    EXPECT_EQ(ReverseLookupService::peerHostText("::ffff:10.0.0.5"), "10.0.0.5");
    EXPECT_EQ(ReverseLookupService::peerHostText("fe80::1"), "FE80::1");
    EXPECT_EQ(ReverseLookupService::peerHostText("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(ReverseLookupService::peerHostText("2001:db8::ffff:1"), "2001:DB8::FFFF:1");
}

TEST(ReverseLookup, PeersAreCountedByTheirAddressAndIPv6PeersAlsoByTheirSlash64)
{
    struct Case {
        const char* address;
        const char* hostText;
        const char* peer;
        const char* network;
    };
    // IPv4 and mapped IPv4 peers get an empty network. An IPv6 network is the first four groups,
    // each zero-padded to four digits, followed by "::/64": 2001:db8:1:2::1 gives
    // 2001:0DB8:0001:0002::/64. The %LO zone of fe80::1 stays in the peer but not in the network.
    const Case cases[] = {
        {"10.0.0.5", "10.0.0.5", "10.0.0.5", ""},
        {"::ffff:10.0.0.5", "10.0.0.5", "10.0.0.5", ""},
        {"2001:db8:1:2::1", "2001:DB8:1:2::1", "2001:DB8:1:2::1", "2001:0DB8:0001:0002::/64"},
        // Another host of the same /64 is a peer of its own in that network.
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:DB8:1:2:FFFF:FFFF:FFFF:FFFF", "2001:DB8:1:2:FFFF:FFFF:FFFF:FFFF",
         "2001:0DB8:0001:0002::/64"},
        {"2001:db8:1:3::1", "2001:DB8:1:3::1", "2001:DB8:1:3::1", "2001:0DB8:0001:0003::/64"},
        {"fe80::1", "FE80::1%LO", "FE80::1%LO", "FE80:0000:0000:0000::/64"},
        {"::1", "::1", "::1", "0000:0000:0000:0000::/64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // In every row the peer equals the host text passed in, while the network depends only on
        // the address.
        const PeerQuota::Key key = ReverseLookupService::quotaKey(peerAddress(c.address), c.hostText);
        EXPECT_EQ(key.peer, c.peer);
        EXPECT_EQ(key.network, c.network);
    }
}

// The caps as the listeners make them: one IPv6 host holding its own share
// leaves room for the other hosts of its LAN, while the LAN as a whole is
// bounded and IPv4 peers count as before.
TEST(ReverseLookup, OneIPv6HostLeavesRoomForTheOtherHostsOfItsSlash64)
{
    struct Dial {
        const char* first;  // the addresses dialling: this one and the next ones
        int addresses;
        int each;           // connections from each address
        // taken is the number of tickets this dial is expected to be granted across all its
        // addresses and attempts.
        size_t taken;
    };
    struct Quota {
        const char* name;
        std::shared_ptr<PeerQuota> quota;
        std::vector<Dial> dials;  // in turn, every ticket kept
    };
    // Worked through the rows: in "dialled in", the 2001:db8:1:2 /64 ends holding 8+1+23 = 32, and
    // the last IPv4 row gets 112 of its 160 attempts, bringing the total to 160. In "waiting for
    // their login", the same /64 ends at 4+1+11 = 16.
    const Quota quotas[] = {
        {"dialled in",
         PeerQuota::make(ReverseLookupService::kMaxDialledIn, ReverseLookupService::kMaxDialledInPerPeer,
                         ReverseLookupService::kMaxDialledInPerNetwork),
         {{"2001:db8:1:2::10", 1, 9, 8},
          {"2001:db8:1:2::20", 1, 1, 1},
          {"2001:db8:1:2::100", 30, 1, 23},
          {"2001:db8:1:3::10", 1, 9, 8},
          {"10.0.0.1", 1, 9, 8},
          {"10.0.1.1", 20, 8, 160 - 8 - 1 - 23 - 8 - 8}}},
        {"waiting for their login",
         PeerQuota::make(ReverseLookupService::kMaxPendingLogins, ReverseLookupService::kMaxPendingLoginsPerPeer,
                         ReverseLookupService::kMaxPendingLoginsPerNetwork),
         {{"2001:db8:1:2::10", 1, 5, 4},
          {"2001:db8:1:2::20", 1, 1, 1},
          {"2001:db8:1:2::100", 30, 1, 11},
          {"2001:db8:1:3::10", 1, 1, 1},
          {"10.0.0.1", 1, 5, 4}}},
    };
    for (const Quota& q : quotas) {
        SCOPED_TRACE(q.name);
        // Every ticket stays in held until the quota's rows are done, so each dial is counted on
        // top of the ones before it.
        std::vector<std::unique_ptr<PeerQuota::Ticket>> held;
        for (const Dial& d : q.dials) {
            SCOPED_TRACE(d.first);
            sockaddr_storage address = peerAddress(d.first);
            size_t taken = 0;
            for (int a = 0; a < d.addresses; ++a) {
                // The host text is recomputed for each address, as the listener would derive it.
                const std::string host = numericHost(address);
                for (int i = 0; i < d.each; ++i)
                    if (auto ticket = q.quota->take(ReverseLookupService::quotaKey(address, host))) {
                        held.push_back(std::move(ticket));
                        ++taken;
                    }
                nextAddress(address);
            }
            EXPECT_EQ(taken, d.taken);
        }
    }
}
