// Connects that need name look-ups or an address that does not answer run in
// a child process with network and mount namespaces of its own.
#include "FakeApplication.h"
#include "LogCapture.h"
#include "PrivateNetwork.h"
#include "TestSockets.h"

#include "link/NetSocket.h"
#include "link/TCPTransport.h"

#include <gtest/gtest.h>
#include <mbedtls/net_sockets.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds since `start`, on the steady clock so a wall-clock change during a connect
// cannot skew the timing windows checked below.
long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Puts "|" only between texts, so {"a", "b"} gives "a|b" and an empty list gives "". The tests
// compare against "" to mean that nothing was logged.
std::string joined(const std::vector<std::string>& texts)
{
    std::string out;
    for (const std::string& t : texts)
        out += (out.empty() ? "" : "|") + t;
    return out;
}

}  // namespace

TEST(PrivateNetwork, NamesThatDoNotResolve)
{
    // The lambda runs in the child and reports each result as a "key=value" line, which
    // `privatenet::parse` turns into a map here. The empty first argument gives none of the three
    // names an address.
    const std::string out = privatenet::run("", [] {
        std::ostringstream o;
        FakeApplication app;
        const char* hosts[] = {"qz-nowhere", "00:11:22:33:44:5", "fe80::1%qzbad0"};
        // Each host gets a fresh `LogCapture`, so `log<i>` holds only the lines logged for that
        // one transport's connect.
        for (size_t i = 0; i < 3; ++i) {
            LogCapture log;
            // Built on fd -1 with no socket yet. `connect()` returns the error text, and an empty
            // text means success (see the other tests).
            TCPTransport t(-1, &app, hosts[i], 17602, false);
            o << "text" << i << "=" << t.connect().utf8_string() << "\n";
            o << "log" << i << "=" << joined(log.texts()) << "\n";
            o << "closed" << i << "=" << t.isClosed() << "\n";
        }
        // The same unresolvable name through the TLS socket layer. It should fail with the
        // unknown-host code and leave its fd at -1.
        net_context ctx;
        net_init(&ctx);
        o << "net=" << net_connect_timeout(&ctx, "qz-nowhere", "17602", kNetProtoTcp, 7000) << "\n";
        o << "netfd=" << ctx.fd << "\n";
        return o.str();
    });
    // A reply starting with "!" means the child could not set itself up, so the parsed keys would
    // be meaningless.
    ASSERT_NE(out.substr(0, 1), "!") << out;
    auto v = privatenet::parse(out);
    EXPECT_EQ(v["text0"], "Error 'Name or service not known' getaddrinfo failed for qz-nowhere:17602");
    // Sixteen characters are no MAC address: the resolver gets them.
    const std::string& text1 = v["text1"];
    // The resolver's own wording varies, so only the fixed prefix and the "getaddrinfo failed for
    // host:port" part are checked.
    EXPECT_EQ(text1.rfind("Error '", 0), 0u) << text1;
    EXPECT_NE(text1.find("' getaddrinfo failed for 00:11:22:33:44:5:17602"), std::string::npos) << text1;
    EXPECT_EQ(v["log1"], "");
    // The text is logged as an argument: the scope's "%" stays single.
    const std::string& text2 = v["text2"];
    EXPECT_NE(text2.find("' getaddrinfo failed for fe80::1%qzbad0:17602"), std::string::npos) << text2;
    // A doubled "%%" would show the text had gone through a format string.
    EXPECT_EQ(text2.find("%%"), std::string::npos) << text2;
    for (const char* key : {"log0", "log2"})
        EXPECT_EQ(v[key], "") << key;
    for (const char* key : {"closed0", "closed1", "closed2"})
        EXPECT_EQ(v[key], "1") << key;
    EXPECT_EQ(v["net"], std::to_string(MBEDTLS_ERR_NET_UNKNOWN_HOST));
    EXPECT_EQ(v["netfd"], "-1");
}

// All three connects must take about the 7-second limit: the hostname case then reaches the second
// address, and the literal address and the TLS layer give up.
TEST(PrivateNetwork, ConnectsGiveUpOnASilentAddressAfterSevenSeconds)
{
    // qzslow's first address keeps a listener whose queue is full, so the
    // kernel drops every further SYN: a host that does not answer.
    const std::string out = privatenet::run("127.0.0.2 qzslow\n127.0.0.3 qzslow\n", [] {
        std::ostringstream o;
        TestFd silent = boundSocket("127.0.0.2", 0, 0);
        const uint16_t port = localPort(silent.get());
        TestFd answering = boundSocket("127.0.0.3", port, 8);
        // Either listener failing is reported as "!listeners", which the parent's first assertion
        // catches.
        if (silent.get() < 0 || answering.get() < 0)
            return std::string("!listeners");
        // Four non-blocking connects to the silent address. Their results are not checked; they
        // only serve to fill its queue.
        std::vector<TestFd> fillers;
        for (int i = 0; i < 4; ++i) {
            fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            sockaddr_in a = ipv4("127.0.0.2", port);
            ::connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        // Gives the filler connects time to settle before the connects under test send their SYNs.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        FakeApplication app;
        const std::string portText = std::to_string(port);
        // The three connects run at once, so the test waits about 7 s instead of about 21 s for
        // three waits in a row.
        auto secondAddress = std::async(std::launch::async, [&] {
            TCPTransport t(-1, &app, "qzslow", port, false);
            auto start = Clock::now();
            std::string text = t.connect().utf8_string();
            return "second.text=" + text + "\nsecond.ms=" + std::to_string(msSince(start)) +
                   "\nsecond.peer=" + t.getPeerIPAsString().utf8_string() + "\n";
        });
        auto onlyAddress = std::async(std::launch::async, [&] {
            TCPTransport t(-1, &app, "127.0.0.2", port, false);
            auto start = Clock::now();
            std::string text = t.connect().utf8_string();
            return "only.text=" + text + "\nonly.ms=" + std::to_string(msSince(start)) +
                   "\nonly.closed=" + std::to_string(t.isClosed()) + "\n";
        });
        auto net = std::async(std::launch::async, [&] {
            net_context ctx;
            net_init(&ctx);
            auto start = Clock::now();
            int r = net_connect_timeout(&ctx, "127.0.0.2", portText.c_str(), kNetProtoTcp, 7000);
            return "net.result=" + std::to_string(r) + "\nnet.ms=" + std::to_string(msSince(start)) +
                   "\nnet.fd=" + std::to_string(ctx.fd) + "\n";
        });
        // Each `get()` waits for its connect in turn. The three reports are joined with the port,
        // which the "only.text" check needs.
        o << secondAddress.get() << onlyAddress.get() << net.get() << "port=" << port << "\n";
        return o.str();
    });
    ASSERT_NE(out.substr(0, 1), "!") << out;
    auto v = privatenet::parse(out);
    // The connect limit is 7000 ms. The window allows 100 ms early and 2.5 s late for scheduling.
    // A missing key reads as 0 and fails the lower bound.
    auto within = [&](const char* key) {
        long ms = std::stol(v[key].empty() ? "0" : v[key]);
        EXPECT_GE(ms, 6900) << key;
        EXPECT_LT(ms, 9500) << key;
    };
    // The first address is given up after 7 s and the second one connects.
    EXPECT_EQ(v["second.text"], "");
    EXPECT_EQ(v["second.peer"], "127.0.0.3");
    within("second.ms");
    EXPECT_EQ(v["only.text"], "Could not connect to 127.0.0.2:" + v["port"]);
    EXPECT_EQ(v["only.closed"], "1");
    within("only.ms");
    EXPECT_EQ(v["net.result"], std::to_string(MBEDTLS_ERR_NET_CONNECT_FAILED));
    EXPECT_EQ(v["net.fd"], "-1");
    within("net.ms");
}

TEST(PrivateNetwork, RefusedFirstAddress)
{
    // The plain connect goes on to the next address; the TLS socket layer
    // stops at the first connect that got under way.
    const std::string out = privatenet::run("127.0.0.4 qzrefuse\n127.0.0.3 qzrefuse\n", [] {
        std::ostringstream o;
        TestFd answering = boundSocket("127.0.0.3", 0, 8);
        const uint16_t port = localPort(answering.get());
        FakeApplication app;
        TCPTransport t(-1, &app, "qzrefuse", port, false);
        o << "plain=" << t.connect().utf8_string() << "\n";
        o << "peer=" << t.getPeerIPAsString().utf8_string() << "\n";
        net_context ctx;
        net_init(&ctx);
        const std::string portText = std::to_string(port);
        // The same name and port, but this layer reports connect failure and fd -1, even though
        // the second address would answer.
        o << "net=" << net_connect_timeout(&ctx, "qzrefuse", portText.c_str(), kNetProtoTcp, 7000) << "\n";
        o << "netfd=" << ctx.fd << "\n";
        return o.str();
    });
    ASSERT_NE(out.substr(0, 1), "!") << out;
    auto v = privatenet::parse(out);
    EXPECT_EQ(v["plain"], "");
    EXPECT_EQ(v["peer"], "127.0.0.3");
    EXPECT_EQ(v["net"], std::to_string(MBEDTLS_ERR_NET_CONNECT_FAILED));
    EXPECT_EQ(v["netfd"], "-1");
}
