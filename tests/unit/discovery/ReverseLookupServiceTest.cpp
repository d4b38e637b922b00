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
#include <memory>
#include <string>
#include <thread>

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kPort = 17650;

// True once something listens on the port: binding it then fails.
bool portTaken(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(port);
    const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

}  // namespace

TEST(ReverseListener, AStopWhileItWaitsForServersEndsItAtOnce)
{
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        const std::string out = privatenet::run("", [&] {
            FakeApplication app;
            app.setLong(tls ? "/General/SSLReverseLookupPort" : "/General/ReverseLookupPort", kPort);
            std::unique_ptr<ReverseLookupService> service;
            if (tls)
                service = std::make_unique<SSLReverseLookupService>(&app);
            else
                service = std::make_unique<ReverseLookupService>(&app);
            service->start();
            bool listening = false;
            for (int i = 0; i < 500 && !(listening = portTaken(kPort)); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!listening)
                return std::string("!no listener");
            // Its wait for servers has just begun: it is a second long.
            const auto stopping = Clock::now();
            service->stop();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopping).count();
            return "stopMs=" + std::to_string(ms) + "\nstopped=" + std::to_string(service->isStopped()) + "\n";
        });
        ASSERT_NE(out.rfind('!', 0), 0u) << out;
        auto v = privatenet::parse(out);
        ASSERT_FALSE(v["stopMs"].empty()) << out;
        EXPECT_LT(std::stol(v["stopMs"]), 500);
        EXPECT_EQ(v["stopped"], "1");
    }
}

TEST(ReverseLookup, PeerHostTextIsUpperCaseAndIPv4PeersLoseTheMappedPrefix)
{
    EXPECT_EQ(ReverseLookupService::peerHostText("::ffff:10.0.0.5"), "10.0.0.5");
    EXPECT_EQ(ReverseLookupService::peerHostText("fe80::1"), "FE80::1");
    EXPECT_EQ(ReverseLookupService::peerHostText("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(ReverseLookupService::peerHostText("2001:db8::ffff:1"), "2001:DB8::FFFF:1");
}

TEST(ReverseLookup, PeersAreCountedByTheirAddressAndIPv6PeersByTheirSlash64)
{
    struct Case {
        int family;
        const char* address;
        const char* hostText;
        const char* key;
    };
    const Case cases[] = {
        {AF_INET, "10.0.0.5", "10.0.0.5", "10.0.0.5"},
        {AF_INET6, "::ffff:10.0.0.5", "10.0.0.5", "10.0.0.5"},
        {AF_INET6, "2001:db8:1:2::1", "2001:DB8:1:2::1", "2001:0DB8:0001:0002::/64"},
        // Another host in the same /64 counts as the same peer.
        {AF_INET6, "2001:db8:1:2:ffff:ffff:ffff:ffff", "x", "2001:0DB8:0001:0002::/64"},
        {AF_INET6, "2001:db8:1:3::1", "x", "2001:0DB8:0001:0003::/64"},
        {AF_INET6, "::1", "::1", "0000:0000:0000:0000::/64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        sockaddr_storage peer{};
        peer.ss_family = static_cast<sa_family_t>(c.family);
        void* bytes = c.family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in&>(peer).sin_addr)
                                          : static_cast<void*>(&reinterpret_cast<sockaddr_in6&>(peer).sin6_addr);
        ASSERT_EQ(::inet_pton(c.family, c.address, bytes), 1);
        EXPECT_EQ(ReverseLookupService::quotaKey(peer, c.hostText), c.key);
    }
}
