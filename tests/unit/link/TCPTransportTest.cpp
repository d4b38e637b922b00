/*
 * Tests TCPTransport over loopback sockets against a test-side peer that frames messages itself.
 * Each frame is an 8-byte little-endian header holding the compressed and uncompressed sizes, then
 * either the raw message (compressed size 0) or an LZ4 block. Connected sets up a listener, a
 * transport aimed at it and the accepted peer end. readWithin runs readMsg on another thread and,
 * if it overruns, sets rxStop, closes the transport and drops the peer so the test fails instead
 * of hanging. Further tests cover connect failures, host shapes, receive flags, ownership of
 * accepted and TLS sockets, and the ways a blocked read ends.
 */
#include "FakeApplication.h"
#include "LogCapture.h"
#include "TestSockets.h"

#include "link/LittleEndian.h"
#include "link/TCPTransport.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <fcntl.h>
#include <netinet/tcp.h>

#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Every byte random except the data length, so LZ4 finds nothing to shrink.
MessagePtr randomMessage(uint32_t total, uint32_t seed)
{
    // Bytes 29 to 32, the data length, are left as allocMessage set them, so the message stays
    // well-formed while the rest is random.
    MessagePtr m = allocMessage(0, total - 33);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < m->size(); ++i)
        if (i < 29 || i >= 33)
            m->bytes()[i] = static_cast<uint8_t>(rng());
    return m;
}

MessagePtr zeroMessage(uint32_t total, uint8_t type)
{
    MessagePtr m = allocMessage(type, total - 33);
    // The address records the total size; every other byte stays zero, which LZ4 shrinks well.
    m->setAddress(total);
    return m;
}

std::string bytesOf(const MessageHeader& m)
{
    return std::string(reinterpret_cast<const char*>(m.bytes()), m.size());
}

std::string header(uint32_t compressedSize, uint32_t uncompressedSize)
{
    std::string h(8, '\0');
    le::put32(reinterpret_cast<uint8_t*>(&h[0]), compressedSize);
    le::put32(reinterpret_cast<uint8_t*>(&h[4]), uncompressedSize);
    return h;
}

// The peer's own framing, straight on liblz4.
std::string peerFrame(const std::string& message, bool compress)
{
    // Compressed size 0 marks a raw frame; its second word is then the message length.
    if (!compress)
        return header(0, static_cast<uint32_t>(message.size())) + message;
    // LZ4_compressBound gives the worst-case block size, so compression cannot run out of room;
    // the block is then cut to the n bytes produced.
    std::string block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(message.size()))), '\0');
    int n = LZ4_compress_default(message.data(), &block[0], static_cast<int>(message.size()),
                                 static_cast<int>(block.size()));
    block.resize(static_cast<size_t>(n));
    return header(static_cast<uint32_t>(n), static_cast<uint32_t>(message.size())) + block;
}

struct PeerFrame {
    bool ok = false;
    bool compressed = false;
    std::string message;
};

PeerFrame peerRead(int fd)
{
    PeerFrame f;
    uint8_t h[8];
    if (!readExact(fd, h, sizeof h))
        return f;
    uint32_t cs = le::get32(h), us = le::get32(h + 4);
    // Sizes above 16 MiB are taken as a broken frame rather than allocated.
    if (cs > (1u << 24) || us > (1u << 24))
        return f;
    // A raw frame carries us bytes, a compressed one cs.
    std::string payload(cs != 0 ? cs : us, '\0');
    if (!readExact(fd, &payload[0], payload.size()))
        return f;
    f.compressed = cs != 0;
    if (f.compressed) {
        f.message.assign(us, '\0');
        // Anything other than exactly us decompressed bytes leaves ok false.
        if (LZ4_decompress_safe(payload.data(), &f.message[0], static_cast<int>(cs), static_cast<int>(us)) !=
            static_cast<int>(us))
            return f;
    } else {
        f.message = payload;
    }
    f.ok = true;
    return f;
}

// Constructing it only creates the transport; connect() must run before any read or write.
struct Connected {
    FakeApplication app;
    TransportOwner owner;
    TestFd listener;
    uint16_t port = 0;
    std::unique_ptr<TCPTransport> transport;
    TestFd peer;

    Connected()
    {
        // connectionId 3 reappears in the disconnect log text checked later.
        owner.connectionId = 3;
        // Port 0 lets the system pick a free port, read back with localPort.
        listener = boundSocket("127.0.0.1", 0, 4);
        port = localPort(listener.get());
        // -1 means no socket yet; the transport opens one in connect().
        transport.reset(new TCPTransport(-1, &app, "127.0.0.1", port, false));
        transport->setOwner(&owner);
    }
    bool connect()
    {
        // connect() returns an empty string on success and an error text otherwise.
        if (!transport->connect().empty())
            return false;
        peer = acceptWithin(listener.get(), 5000);
        setReceiveTimeout(peer.get(), 5000);
        return peer.get() >= 0;
    }
};

// A loopback connection the other way round: the test's end, whose reads
// give up after 3 s, and the end a listener accepted, for a transport to take.
void acceptLoopback(TestFd& client, TestFd& accepted)
{
    TestFd listener = boundSocket("127.0.0.1", 0, 4);
    client = TestFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = ipv4("127.0.0.1", localPort(listener.get()));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    setReceiveTimeout(client.get(), 3000);
    accepted = acceptWithin(listener.get(), 3000);
    ASSERT_GE(accepted.get(), 0);
}

// readMsg on another thread; a read that does not end in time is stopped and
// its socket shut down, so a faulty read fails the test instead of hanging it.
MessagePtr readWithin(Connected& c, std::chrono::milliseconds limit)
{
    auto reader = std::async(std::launch::async, [&] { return c.transport->readMsg(); });
    const bool ready = reader.wait_for(limit) == std::future_status::ready;
    // Closing the transport and dropping the peer end make the stuck read return, so that get()
    // below can return too.
    if (!ready) {
        c.owner.rxStop = true;
        c.transport->close();
        c.peer.reset();
    }
    EXPECT_TRUE(ready) << "read still waiting after " << limit.count() << " ms";
    return reader.get();
}

}  // namespace

TEST(TCPTransport, ExchangesRawAndLz4FramesWithAPeer)
{
    LogCapture log;
    Connected c;
    ASSERT_TRUE(c.connect());
    TCPTransport& t = *c.transport;
    EXPECT_FALSE(t.isClosed());
    EXPECT_EQ(t.getPeerIPAsString(), "127.0.0.1");

    // The connected socket must have Nagle's algorithm off and stay in blocking mode.
    int fd = t.socketDescriptor();
    int nodelay = 0;
    socklen_t length = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
    EXPECT_NE(nodelay, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

    struct Out {
        MessagePtr message;
        bool compressed;
    };
    std::vector<std::pair<std::string, bool>> sent;
    // 384 and 385 bytes straddle the compression threshold: the 384-byte zero message goes raw and
    // the 385-byte one compressed. The random 3000-byte message goes raw, since LZ4 cannot shrink
    // it.
    Out outs[] = {
        {zeroMessage(40, 10), false},
        {zeroMessage(384, 16), false},
        {zeroMessage(385, 16), true},
        {zeroMessage(200000, 18), true},
        {randomMessage(3000, 5), false},
    };
    // One frame buffer is reused across all sends.
    GrowBuffer frameBuffer;
    for (Out& o : outs) {
        sent.emplace_back(bytesOf(*o.message), o.compressed);
        ASSERT_TRUE(t.sendMsg(std::move(o.message), frameBuffer));
    }
    for (const auto& s : sent) {
        PeerFrame f = peerRead(c.peer.get());
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.compressed, s.second);
        EXPECT_TRUE(f.message == s.first);
    }

    const std::string back[] = {bytesOf(*randomMessage(100, 1)), bytesOf(*zeroMessage(10000, 37)),
                                bytesOf(*randomMessage(70000, 2))};
    // All three frames go out in one write, so readMsg must split them by their headers.
    ASSERT_TRUE(writeAll(c.peer.get(), peerFrame(back[0], false) + peerFrame(back[1], true) +
                                           peerFrame(back[2], true)));
    for (const std::string& expected : back) {
        MessagePtr m = readWithin(c, std::chrono::seconds(5));
        ASSERT_TRUE(m);
        EXPECT_TRUE(bytesOf(*m) == expected);
    }
    EXPECT_TRUE(log.texts().empty());

    // Closing the peer makes readMsg return null and log a graceful disconnect for connection 3,
    // the test's only log line.
    c.peer.reset();
    EXPECT_FALSE(readWithin(c, std::chrono::seconds(5)));
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Connection 3 remotely disconnected gracefully (rx)"});
}

TEST(TCPTransport, RefusedPortFailsAtOnce)
{
    LogCapture log;
    FakeApplication app;
    // The socket is bound but not listening, so the port stays taken and a connection attempt is
    // refused at once rather than timing out.
    TestFd nobody = boundSocket("127.0.0.1", 0, -1);  // holds the port, never listens
    const uint16_t port = localPort(nobody.get());
    TCPTransport t(-1, &app, "127.0.0.1", port, false);
    const auto start = Clock::now();
    EXPECT_EQ(t.connect(), wxString::Format("Could not connect to 127.0.0.1:%d", port));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(t.isClosed());
    EXPECT_EQ(t.socketDescriptor(), -1);
    // The text goes to the caller, which logs it.
    EXPECT_TRUE(log.texts().empty());
}

TEST(TCPTransport, MacShapedHostIsNotLookedUp)
{
    LogCapture log;
    FakeApplication app;
    // Six colon-separated pairs look like a MAC, which is refused before any name lookup, with one
    // message-level log line.
    TCPTransport t(-1, &app, "00:11:22:33:44:55", 17602, false);
    EXPECT_EQ(t.connect(), "Error 'MAC error' getaddrinfo failed for 00:11:22:33:44:55:17602");
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "Looking up server by MAC not yet supported on this platform");
    EXPECT_EQ(records[0].level, wxLOG_Message);
    EXPECT_TRUE(t.isClosed());
}

TEST(TCPTransport, HostShapesAndReceiveFlags)
{
    struct HostCase {
        const char* host;
        bool mac;
    };
    // Only six groups of exactly two hex digits, joined by colons, in either case count. A short
    // or long group, dashes, a three-digit group or an IPv6 address do not.
    const HostCase hosts[] = {
        {"00:11:22:33:44:55", true}, {"aa:BB:cc:DD:ee:FF", true},  {"00:11:22:33:44:5", false},
        {"00:11:22:33:44:555", false}, {"00-11-22-33-44-55", false}, {"001:1:22:33:44:55", false},
        {"fe80::1:2:3:4:5", false},
    };
    for (const HostCase& h : hosts)
        EXPECT_EQ(TCPTransport::isMacAddress(h.host), h.mac) << h.host;

    struct FlagCase {
        int major, minor, flags;
    };
    // Of the listed versions only 5.1 gets no flags; 5.2, 6.1 and 4.1 get MSG_WAITALL.
    const FlagCase flags[] = {{5, 1, 0}, {5, 2, MSG_WAITALL}, {6, 1, MSG_WAITALL}, {4, 1, MSG_WAITALL}};
    for (const FlagCase& f : flags)
        EXPECT_EQ(TCPTransport::receiveFlagsFor(f.major, f.minor), f.flags) << f.major << "." << f.minor;
}

TEST(TCPTransport, AcceptedSocketIsOpenAndDeletingItClosesIt)
{
    FakeApplication app;
    // A transport given -1 and never connected counts as closed and has no peer address.
    TCPTransport unconnected(-1, &app, "127.0.0.1", 1, false);
    EXPECT_TRUE(unconnected.isClosed());
    EXPECT_EQ(unconnected.getPeerIPAsString(), "");

    TestFd client;
    TestFd accepted;
    ASSERT_NO_FATAL_FAILURE(acceptLoopback(client, accepted));

    // release() hands the descriptor to the transport, which from then on owns and closes it.
    auto t = std::make_unique<TCPTransport>(accepted.release(), &app, "127.0.0.1", 17600, false);
    EXPECT_FALSE(t->isClosed());
    EXPECT_EQ(t->getPeerIPAsString(), "127.0.0.1");
    t.reset();
    char byte;
    EXPECT_EQ(::recv(client.get(), &byte, 1, 0), 0);  // the peer sees the end, not a time-out
}

TEST(TCPTransport, CloseWithoutSocketOnlySetsTheClosingFlag)
{
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        LogCapture log;
        FakeApplication app;
        TCPTransport t(-1, &app, "127.0.0.1", 1, tls);
        t.close();
        EXPECT_TRUE(t.isClosed());
        // Once closing, the TLS byte operations answer 0 (ended) at once.
        char byte = 0;
        EXPECT_EQ(t.readSSL(&byte, 1), 0);
        EXPECT_EQ(t.writeSSL(&byte, 1), 0);
        // A second close and a freeSSL with no TLS state must neither log nor fail.
        t.close();
        t.freeSSL();
        EXPECT_EQ(t.getPeerIPAsString(), "");
        EXPECT_TRUE(log.texts().empty());
    }
}

TEST(TCPTransport, AcceptedTlsSocketIsReleasedOnce)
{
    LogCapture log;
    FakeApplication app;
    TestFd client;
    TestFd accepted;
    ASSERT_NO_FATAL_FAILURE(acceptLoopback(client, accepted));

    auto t = std::make_unique<TCPTransport>(accepted.release(), &app, "127.0.0.1", 17599, true);
    EXPECT_FALSE(t->isClosed());
    // close() shuts the socket, so the client reads end of stream even before freeSSL runs.
    t->close();
    EXPECT_TRUE(t->isClosed());
    char byte;
    EXPECT_EQ(::recv(client.get(), &byte, 1, 0), 0);
    t->freeSSL();
    // A descriptor opened now must survive the transport's end: nothing of
    // the transport may close a number twice.
    TestFd later(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    t.reset();
    EXPECT_NE(::fcntl(later.get(), F_GETFD), -1);
}

TEST(TCPTransport, CloseWakesABlockedRead)
{
    LogCapture log;
    Connected c;
    ASSERT_TRUE(c.connect());
    // With nothing sent readMsg blocks; the 200 ms check confirms it is still waiting before
    // close.
    auto reader = std::async(std::launch::async, [&] { return static_cast<bool>(c.transport->readMsg()); });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // close() ends the connection: the peer sees end of stream and the blocked read returns null.
    c.transport->close();
    char byte;
    EXPECT_EQ(::recv(c.peer.get(), &byte, 1, 0), 0);
    const bool woken = reader.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!woken)
        c.peer.reset();  // ends the read all the same, so the test can fail
    EXPECT_TRUE(woken);
    EXPECT_FALSE(reader.get());
    EXPECT_TRUE(c.transport->isClosed());
}

TEST(TCPTransport, RxStopEndsAReadThatWaitsInTheMiddleOfAFrame)
{
    LogCapture log;
    Connected c;
    ASSERT_TRUE(c.connect());
    // A receive time-out lets the read look at rxStop between waits.
    setReceiveTimeout(c.transport->socketDescriptor(), 50);
    // Only 5 of the 8 header bytes arrive, so the read waits in the middle of a frame.
    ASSERT_TRUE(writeAll(c.peer.get(), header(0, 100).substr(0, 5)));
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        c.owner.rxStop = true;
    });
    const auto start = Clock::now();
    EXPECT_FALSE(readWithin(c, std::chrono::seconds(5)));
    // At least 250 ms must pass, so the read ended through rxStop at 300 ms, with some slack for
    // timing.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
    stopper.join();
}
