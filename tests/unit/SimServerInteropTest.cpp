// The client's framing against the independently written simulated server:
// a shared mistake in one codec cannot cancel out here.
#include "FakeApplication.h"
#include "SimServer.h"
#include "link/GrowBuffer.h"
#include "link/MessageHeader.h"
#include "link/TCPTransport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>

using namespace std::chrono_literals;

namespace {
constexpr uint8_t kPlainType = 200;  // no default reaction in the server

MessagePtr makeMessage(uint32_t dataLength, uint64_t handle)
{
    MessagePtr message = allocMessage(kPlainType, dataLength);
    message->setRequestHandle(handle);
    message->setAddress(0x01020304);
    for (uint32_t i = 0; i < dataLength; ++i)
        message->data()[i] = static_cast<uint8_t>('a' + i % 4);  // compressible
    return message;
}
}  // namespace

TEST(SimServerInterop, FramesCrossRawAndCompressedBothWays)
{
    simserver::SimServer server;
    ASSERT_TRUE(server.start());
    FakeApplication app;
    auto transport = std::make_unique<TCPTransport>(-1, &app, "127.0.0.1", server.port(), false);
    ASSERT_EQ(transport->connect(), "");
    ASSERT_TRUE(server.waitForConnections(1, 5s));

    // Client to server: whole messages of up to 384 bytes go raw, larger
    // compressible ones as LZ4.
    GrowBuffer frame;
    struct Sent {
        uint32_t length;
        bool compressed;
    } sent[] = {{16, false}, {384 - 33, false}, {385 - 33, true}, {5000, true}};
    uint64_t handle = 1;
    for (const Sent& s : sent) {
        ASSERT_TRUE(transport->sendMsg(makeMessage(s.length, handle), frame));
        auto got = server.waitForMessage(kPlainType, 5s);
        ASSERT_TRUE(got.has_value()) << s.length;
        EXPECT_EQ(got->message.requestHandle, handle);
        EXPECT_EQ(got->message.address, 0x01020304u);
        ASSERT_EQ(got->message.data.size(), s.length);
        EXPECT_EQ(got->message.data[s.length - 1], static_cast<uint8_t>('a' + (s.length - 1) % 4));
        EXPECT_EQ(got->compressedSize != 0, s.compressed) << s.length;
        ++handle;
    }

    // Server to client, raw and LZ4.
    for (simserver::Compression mode : {simserver::Compression::Raw, simserver::Compression::Lz4}) {
        simserver::SimMessage out(kPlainType, 77);
        out.requestHandle = 0x1122334455667788ULL;
        out.data.assign(3000, 'z');
        ASSERT_TRUE(server.sendMessage(out, mode));
        MessagePtr in = transport->readMsg();
        ASSERT_TRUE(in);
        EXPECT_EQ(in->type(), kPlainType);
        EXPECT_EQ(in->address(), 77u);
        EXPECT_EQ(in->requestHandle(), 0x1122334455667788ULL);
        ASSERT_EQ(in->dataLength(), 3000u);
        EXPECT_EQ(std::memcmp(in->data(), out.data.data(), 3000), 0);
    }

    // A corrupt block from the server is a null message, not a crash.
    ASSERT_TRUE(server.sendCorruptLz4Frame());
    EXPECT_FALSE(transport->readMsg());
    transport->close();
    EXPECT_TRUE(server.errors().empty());
}
