// The TLS handshake's wait for the server ends at the stop that concerns it
// (the listener's, the owning connection's) when it comes, not when a
// polling slice would next look.
#include "FakeApplication.h"
#include "LogCapture.h"
#include "TestSockets.h"

#include "core/StopSource.h"
#include "link/TCPTransport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

const std::string kFixtures = QZCL_TLS_FIXTURES;

// Instrumented builds run several times slower.
long timeScale()
{
    const char* text = std::getenv("QZCL_TEST_TIME_SCALE");
    return text != nullptr && std::atol(text) > 0 ? std::atol(text) : 1;
}

// A wait that polls would look at its stops every 200 ms; one that wakes
// must end well within that.
long wakeBoundMs()
{
    return 100 * timeScale();
}

// Only how long the client's TLS set-up takes on a busy machine bounds
// these; they end as soon as what they wait for has come.
long arrivalBoundMs()
{
    return 5000 * timeScale();
}

long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A peer that takes the TCP connection and says nothing: the client's
// handshake waits for its answer. The test learns that the wait has begun
// when the client's hello arrives.
class SilentPeer {
public:
    SilentPeer() : listener_(boundSocket("127.0.0.1", 0, 4)) {}
    uint16_t port() const { return localPort(listener_.get()); }

    // The peer connects to us, as a server does to a reverse listener: the
    // accepted socket for the transport.
    int connectInward()
    {
        peer_ = TestFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = ipv4("127.0.0.1", port());
        if (::connect(peer_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return -1;
        setReceiveTimeout(peer_.get(), arrivalBoundMs());
        return acceptWithin(listener_.get(), arrivalBoundMs()).release();
    }
    // We connect to the peer, as to a server.
    bool acceptOutward()
    {
        peer_ = acceptWithin(listener_.get(), arrivalBoundMs());
        if (!peer_)
            return false;
        setReceiveTimeout(peer_.get(), arrivalBoundMs());
        return true;
    }
    bool helloArrived()
    {
        char bytes[512];
        return ::recv(peer_.get(), bytes, sizeof bytes, 0) > 0;
    }

private:
    TestFd listener_;
    TestFd peer_;
};

class TlsStop : public testing::Test {
protected:
    void SetUp() override { app.set("/General/SSLCAFile", kFixtures + "/ca.pem"); }

    LogCapture log;
    FakeApplication app;
    SilentPeer peer;
};

}  // namespace

TEST_F(TlsStop, TheListenersStopEndsTheHandshakeOfAnAcceptedSocketAtOnce)
{
    const int accepted = peer.connectInward();
    ASSERT_GE(accepted, 0);
    StopSource serviceStop;
    auto made = std::async(std::launch::async, [&] {
        return std::make_unique<TCPTransport>(accepted, &app, "127.0.0.1", 17601, true, &serviceStop);
    });
    ASSERT_TRUE(peer.helloArrived());
    const auto stopped = Clock::now();
    serviceStop.requestStop();
    std::unique_ptr<TCPTransport> transport = made.get();
    EXPECT_LT(msSince(stopped), wakeBoundMs());
    EXPECT_TRUE(transport->secureSetupFailed());
}

TEST_F(TlsStop, TheOwnersStopEndsAnOutgoingHandshakeAtOnce)
{
    TCPTransport transport(-1, &app, "127.0.0.1", peer.port(), true);
    TransportOwner owner;
    StopSource ownerStop;
    owner.stop = &ownerStop;
    transport.setOwner(&owner);
    auto connected = std::async(std::launch::async, [&] { return transport.connect(); });
    ASSERT_TRUE(peer.acceptOutward());
    ASSERT_TRUE(peer.helloArrived());
    // As the connection's close does, which holds the transport's close back
    // until the connect has returned.
    const auto stopped = Clock::now();
    owner.rxStop = true;
    ownerStop.requestStop();
    const wxString error = connected.get();
    EXPECT_LT(msSince(stopped), wakeBoundMs());
    EXPECT_NE(error.find("during SSL handshake"), wxString::npos) << error;
    transport.setOwner(nullptr);
    transport.close();
    transport.freeSSL();
}
