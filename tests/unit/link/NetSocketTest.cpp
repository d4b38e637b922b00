/*
 * Tests NetSocket's net_* functions on a net_context. net_connect_timeout must leave a blocking
 * socket, or fd -1 soon after a refusal. The byte operations must answer with mbedtls error codes.
 * net_free must close a socket once and set fd to -1, so a second call does nothing. Sockets come
 * from the TestSockets helpers and from Unix socket pairs.
 */
#include "TestSockets.h"

#include "link/NetSocket.h"

#include <gtest/gtest.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>

TEST(NetSocket, ConnectLeavesABlockingSocketAndFreeClosesItOnce)
{
    // Port 0 lets the system choose; localPort reads back the chosen port.
    TestFd listener = boundSocket("127.0.0.1", 0, 4);
    const std::string port = std::to_string(localPort(listener.get()));
    net_context ctx;
    net_init(&ctx);
    ASSERT_EQ(net_connect_timeout(&ctx, "127.0.0.1", port.c_str(), kNetProtoTcp, 7000), 0);
    ASSERT_GE(ctx.fd, 0);
    // The connect may use a time-out, yet the socket it leaves behind must be blocking.
    EXPECT_EQ(::fcntl(ctx.fd, F_GETFL) & O_NONBLOCK, 0);

    net_free(&ctx);
    EXPECT_EQ(ctx.fd, -1);
    // This new socket may take the number just freed, so the second net_free must leave it open.
    TestFd later(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    net_free(&ctx);
    EXPECT_NE(::fcntl(later.get(), F_GETFD), -1);
}

TEST(NetSocket, RefusedConnectLeavesNoSocket)
{
    // Bound, but, as the expected refusal shows, not accepting, so a connect to its port fails.
    TestFd nobody = boundSocket("127.0.0.1", 0, -1);
    const std::string port = std::to_string(localPort(nobody.get()));
    net_context ctx;
    net_init(&ctx);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net_connect_timeout(&ctx, "127.0.0.1", port.c_str(), kNetProtoTcp, 7000),
              MBEDTLS_ERR_NET_CONNECT_FAILED);
    // The refusal must arrive well within the 7000 ms time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(ctx.fd, -1);
}

TEST(NetSocket, ByteOperationsAnswerWithTheLibraryCodes)
{
    ::signal(SIGPIPE, SIG_IGN);
    struct Case {
        const char* name;
        std::function<int(net_context&, int peer)> run;
        int expected;
    };
    unsigned char buffer[16];
    // A peer's write shutdown reads as 0, end of stream. A missed receive time-out is RECV_FAILED,
    // and net_recv_timeout's own expiry is SSL_TIMEOUT. Any call after net_free answers
    // INVALID_CONTEXT.
    const Case cases[] = {
        {"recv with data", [&](net_context& c, int peer) { ::send(peer, "abc", 3, 0); return net_recv(&c, buffer, 16); },
         3},
        {"recv, non-blocking, nothing there",
         [&](net_context& c, int) {
             net_set_nonblock(&c);
             return net_recv(&c, buffer, 16);
         },
         MBEDTLS_ERR_SSL_WANT_READ},
        {"recv, blocking, receive time-out",
         [&](net_context& c, int) {
             setReceiveTimeout(c.fd, 20);
             return net_recv(&c, buffer, 16);
         },
         MBEDTLS_ERR_NET_RECV_FAILED},
        {"recv after the peer closed",
         [&](net_context& c, int peer) {
             ::shutdown(peer, SHUT_WR);
             return net_recv(&c, buffer, 16);
         },
         0},
        {"send after the peer went away",
         [&](net_context& c, int peer) {
             ::shutdown(peer, SHUT_RDWR);
             return net_send(&c, buffer, 16);
         },
         MBEDTLS_ERR_NET_CONN_RESET},
        {"send", [&](net_context& c, int) { return net_send(&c, buffer, 16); }, 16},
        {"recv with time-out, nothing there", [&](net_context& c, int) { return net_recv_timeout(&c, buffer, 16, 30); },
         MBEDTLS_ERR_SSL_TIMEOUT},
        {"recv with time-out, data",
         [&](net_context& c, int peer) {
             ::send(peer, "xy", 2, 0);
             return net_recv_timeout(&c, buffer, 16, 3000);
         },
         2},
        {"recv without socket", [&](net_context& c, int) { net_free(&c); return net_recv(&c, buffer, 16); },
         MBEDTLS_ERR_NET_INVALID_CONTEXT},
        {"recv with time-out without socket",
         [&](net_context& c, int) {
             net_free(&c);
             return net_recv_timeout(&c, buffer, 16, 10);
         },
         MBEDTLS_ERR_NET_INVALID_CONTEXT},
        {"send without socket", [&](net_context& c, int) { net_free(&c); return net_send(&c, buffer, 16); },
         MBEDTLS_ERR_NET_INVALID_CONTEXT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        TestFd peer(pair[1]);
        net_context ctx;
        // fd is set straight to one pair end without net_init; the end starts out blocking.
        ctx.fd = pair[0];
        EXPECT_EQ(c.run(ctx, peer.get()), c.expected);
        // Closes this case's end; for cases that already freed, fd is -1 and this does nothing.
        net_free(&ctx);
    }
}

TEST(NetSocket, FreeWithoutSocketDoesNothing)
{
    net_context ctx;
    net_init(&ctx);
    // Freeing a context that net_init left at fd -1 changes nothing.
    net_free(&ctx);
    EXPECT_EQ(ctx.fd, -1);
}
