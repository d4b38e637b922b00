// The client's framing against the independently written simulated server:
// a shared mistake in one codec cannot cancel out here.
#include "FakeApplication.h"
#include "SimLoopbackDevice.h"
#include "SimServer.h"
#include "SimStorageDevice.h"
#include "link/GrowBuffer.h"
#include "link/MessageHeader.h"
#include "link/MessageTypes.h"
#include "link/RequestCodec.h"
#include "link/TCPTransport.h"
#include "usbip/BindMessage.h"
#include "usbip/BoundDeviceRecord.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>

using namespace std::chrono_literals;

namespace {
constexpr uint8_t kPlainType = 200;  // no default reaction in the server

// Builds a message with the fixed address 0x01020304 and data cycling 'a' to 'd' (length 6 gives
// "abcdab"). The repetition lets LZ4 shrink it, and the pattern lets the receiver check any byte
// by its index.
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
    // Makes sure the server has registered the connection before any frame is sent.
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
        // Each message carries a fresh handle, so a stale or reordered arrival fails the handle
        // check.
        ASSERT_TRUE(transport->sendMsg(makeMessage(s.length, handle), frame));
        auto got = server.waitForMessage(kPlainType, 5s);
        ASSERT_TRUE(got.has_value()) << s.length;
        EXPECT_EQ(got->message.requestHandle, handle);
        EXPECT_EQ(got->message.address, 0x01020304u);
        ASSERT_EQ(got->message.data.size(), s.length);
        // Checking the final byte against the 'a' + i % 4 pattern catches truncated or shifted
        // data without comparing every byte.
        EXPECT_EQ(got->message.data[s.length - 1], static_cast<uint8_t>('a' + (s.length - 1) % 4));
        // compressedSize is nonzero only when the server received the message as an LZ4 block.
        EXPECT_EQ(got->compressedSize != 0, s.compressed) << s.length;
        ++handle;
    }

    // Server to client, raw and LZ4.
    for (simserver::Compression mode : {simserver::Compression::Raw, simserver::Compression::Lz4}) {
        simserver::SimMessage out(kPlainType, 77);
        // Every byte of this handle differs, so a swapped byte order or a truncated 64-bit field
        // shows up in the comparison.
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

// The client's readers of a bind against the simulated server's emulated
// devices: the record layout and the password digest must agree both ways.
TEST(SimServerInterop, ClientReadsTheBindOfEmulatedDevices)
{
    simserver::SimServer server;
    ASSERT_TRUE(server.start());
    // The loopback device at address 5 is given the password "abc"; the storage device at 6 gets
    // none and 1 << 20 bytes of storage.
    simserver::SimDevice loopbackReport;
    loopbackReport.address = 5;
    server.addEmulatedDevice(loopbackReport, std::make_shared<simserver::SimLoopbackDevice>("QZCL00000005"),
                             std::string("abc"));
    simserver::SimDevice storageReport;
    storageReport.address = 6;
    server.addEmulatedDevice(storageReport, std::make_shared<simserver::SimStorageDevice>("QZCL00000006", 1 << 20));
    FakeApplication app;
    auto transport = std::make_unique<TCPTransport>(-1, &app, "127.0.0.1", server.port(), false);
    ASSERT_EQ(transport->connect(), "");
    GrowBuffer frame;

    struct Case {
        const char* name;
        MessagePtr request;
        uint32_t address;
        std::vector<std::pair<uint8_t, uint8_t>> endpointTypes;
    } cases[] = {
        {"loopback behind the password \"abc\" sent with a clear prefix",
         requestcodec::buildDevicePassword(5, wxString::FromUTF8("user\\abc")), 5,
         {{0x01, kEndpointTypeBulk}, {0x81, kEndpointTypeBulk}, {0x02, kEndpointTypeInterrupt},
          {0x82, kEndpointTypeInterrupt}, {0x03, kEndpointTypeIsochronous}, {0x83, kEndpointTypeIsochronous}}},
        {"storage", allocMessage(MSG_USE_DEVICE, 0), 6, {{0x81, kEndpointTypeBulk}, {0x02, kEndpointTypeBulk}}},
    };
    // The cases are walked by non-const reference because each request is moved into sendMsg.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The request's address selects which emulated device answers with the bind.
        c.request->setAddress(c.address);
        ASSERT_TRUE(transport->sendMsg(std::move(c.request), frame));
        MessagePtr ack = transport->readMsg();
        ASSERT_TRUE(ack);
        ASSERT_EQ(ack->type(), MSG_BIND_ACK);
        // parseBindMessage yields no value when the ack cannot be read as a bind record.
        std::optional<BindRecord> record = parseBindMessage(*ack);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->address, c.address);
        EXPECT_EQ(record->status, 1);
        EXPECT_EQ(kernelSpeedForCode(record->speedCode), kKernelSpeedHigh);
        EXPECT_FALSE(record->deviceName.empty());
        // Builds the bound-device view from the record's descriptor bytes, so endpointTypeCode can
        // be asked by endpoint address such as 0x81.
        BoundDeviceRecord bound(1, record->descriptors.data(), record->descriptors.size());
        for (const auto& endpoint : c.endpointTypes)
            EXPECT_EQ(bound.endpointTypeCode(endpoint.first), endpoint.second) << int(endpoint.first);
        // Neither device lists 0x84, so the lookup must come back empty.
        EXPECT_FALSE(bound.endpointTypeCode(0x84)) << "no such endpoint";
        // The server follows each ack with a MSG_DEVICE_CHANGED report; reading it here leaves the
        // next case's readMsg to get its own ack.
        MessagePtr report = transport->readMsg();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->type(), MSG_DEVICE_CHANGED);
    }
    transport->close();
}
