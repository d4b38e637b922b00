#include "TestSockets.h"

#include "core/LookupStateChangePayload.h"
#include "link/TCPTransport.h"

#include <gtest/gtest.h>

#include <wx/event.h>

#include <sys/socket.h>

#include <cerrno>
#include <memory>

namespace {

// A found server's transport around one end of a socket pair; the test keeps
// the other end to see what becomes of it.
struct FoundServer {
    TestFd peer;
    std::unique_ptr<wxThreadEvent> event;

    FoundServer()
    {
        int ends[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        peer = TestFd(ends[1]);
        LookupStateChangePayload found;
        found.transport = TakeOnce<Transport>(std::make_unique<TCPTransport>(ends[0], nullptr, "10.0.0.2", 17602, false));
        found.host = "hub";
        event = std::make_unique<wxThreadEvent>(wxEVT_THREAD, 1);
        event->SetPayload(found);
    }

    // True while the other end is open: nothing to read, yet no end.
    bool peerSeesOpen()
    {
        char byte = 0;
        return ::recv(peer.get(), &byte, 1, MSG_DONTWAIT) == -1 && errno == EAGAIN;
    }
    // True when the peer's read sees the end of the stream.
    bool peerSeesEnd()
    {
        setReceiveTimeout(peer.get(), 2000);
        char byte = 0;
        return ::recv(peer.get(), &byte, 1, 0) == 0;
    }
};

TEST(FoundServerHandOver, AnEventNobodyHandledClosesItsSocket)
{
    FoundServer server;
    ASSERT_TRUE(server.event);
    // The bus may hold copies of the event; the socket goes with the last.
    std::unique_ptr<wxEvent> clone(server.event->Clone());
    server.event.reset();
    EXPECT_TRUE(server.peerSeesOpen());
    clone.reset();
    EXPECT_TRUE(server.peerSeesEnd());
}

TEST(FoundServerHandOver, TheTakerKeepsTheSocketAfterTheEventGoes)
{
    FoundServer server;
    ASSERT_TRUE(server.event);
    LookupStateChangePayload first = server.event->GetPayload<LookupStateChangePayload>();
    LookupStateChangePayload second = server.event->GetPayload<LookupStateChangePayload>();
    std::unique_ptr<Transport> taken = first.transport.take();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(second.transport.take(), nullptr);
    first = LookupStateChangePayload();
    second = LookupStateChangePayload();
    server.event.reset();
    EXPECT_TRUE(server.peerSeesOpen());
    taken.reset();
    EXPECT_TRUE(server.peerSeesEnd());
}

}  // namespace
