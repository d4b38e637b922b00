// The reverse listeners, each in a network namespace of its own, so that
// their fixed ports are free.
#include "FakeApplication.h"
#include "PrivateNetwork.h"

#include "discovery/ReverseLookupService.h"
#include "discovery/SSLReverseLookupService.h"

#include <gtest/gtest.h>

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
