/*
 * Drives a Transport's framing through ScriptedTransport. That transport serves scripted incoming
 * bytes in chunks of a chosen size, records what is sent, and ends each direction with a scripted
 * return value and errno. Each case attaches a TransportOwner whose connection id 7 appears in the
 * log lines, and whose rxStop, rxEnded and txEnded flags change what is read and logged. A frame
 * is an 8-byte header of compressed and uncompressed sizes followed by the payload, which is raw
 * when the compressed size is 0. The frame and messageImage helpers build streams, and decodeFrame
 * checks what was sent.
 */
#include "FakeApplication.h"
#include "FrameBytes.h"
#include "LogCapture.h"
#include "ScriptedTransport.h"

#include "link/FrameCodec.h"

#include <gtest/gtest.h>
#include <lz4.h>

namespace {

constexpr uint16_t ID = 7;

MessagePtr randomMessage(uint32_t total, uint32_t seed)
{
    // A message's full size is its data plus 33 bytes, so total is the size a frame header states,
    // e.g. 100 gives 67 data bytes.
    MessagePtr m = allocMessage(18, total - 33);
    scramble(*m, seed);
    return m;
}

struct Fixture {
    TransportOwner owner;
    LogCapture log;
    Fixture() { owner.connectionId = ID; }
    void attach(Transport& t) { t.setOwner(&owner); }
};

}  // namespace

TEST(TransportFraming, ReadFailuresAreLoggedByCause)
{
    const std::string header = frame(0, 43, "");
    struct Case {
        const char* name;
        std::string stream;
        ScriptedTransport::End end;
        bool tls;
        int sslError;
        bool txEnded;
        const char* expected;  // nullptr: nothing logged
    };
    // A clean close is logged as graceful even in the middle of a frame. A header with both sizes
    // 0 counts as a close even though bytes follow it. With txEnded already set, a failed read
    // logs nothing. In TLS mode the code shown is lastSSLError (-0x4C = -76), next to errno's
    // text.
    const Case cases[] = {
        {"peer closed", "", {0, 0}, false, 0, false, "Connection 7 remotely disconnected gracefully (rx)"},
        {"reset", "", {-1, ECONNRESET}, false, 0, false, "Connection 7 remotely disconnected abruptly (rx)"},
        {"interrupted", "", {-1, EINTR}, false, 0, false, "Connection 7 socket closed (rx)"},
        {"no errno", "", {-1, 0}, false, 0, false, "Connection 7 closed (rx)"},
        {"other error on size", "abc", {-1, EPIPE}, false, 0, false,
         "Connection 7 receiving msg size didnt complete due to error 32, Broken pipe"},
        {"other error on data", header + "xyz", {-1, EPIPE}, false, 0, false,
         "Connection 7 receiving msg data didnt complete due to error 32, Broken pipe"},
        {"TLS shows its own code", "", {-1, EIO}, true, -0x4C, false,
         "Connection 7 receiving msg size didnt complete due to error -76, Input/output error"},
        {"close in the middle of a frame", header + "0123456789", {0, 0}, false, 0, false,
         "Connection 7 remotely disconnected gracefully (rx)"},
        {"both sizes 0 count as closed", frame(0, 0, "") + "more", {0, 0}, false, 0, false,
         "Connection 7 remotely disconnected gracefully (rx)"},
        {"send side ended first", "", {-1, ECONNRESET}, false, 0, true, nullptr},
        {"send side ended first, mid frame", header, {0, 0}, false, 0, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx;
        ScriptedTransport t(nullptr, c.tls);
        fx.attach(t);
        t.incoming = c.stream;
        t.rxEnd = c.end;
        t.lastSSLError = c.sslError;
        fx.owner.txEnded = c.txEnded;
        EXPECT_FALSE(t.readMsg());
        std::vector<std::string> expected;
        if (c.expected != nullptr)
            expected.push_back(c.expected);
        EXPECT_EQ(fx.log.texts(), expected);
        // tlsCalls is nonzero exactly when the transport was made in TLS mode.
        EXPECT_EQ(t.tlsCalls != 0, c.tls);
    }
}

TEST(TransportFraming, BadFramesAreRejectedAndLoggedEvenAfterTheSendSideEnded)
{
    const std::string garbage(5, '\xff');
    char scratch[100];
    // The expected text embeds whatever this same LZ4 call returns for the 5 bad bytes, so the
    // test does not fix that value.
    const int lz4Result = LZ4_decompress_safe(garbage.data(), scratch, 5, 100);
    struct Case {
        const char* name;
        std::string stream;
        std::string expected;
        size_t consumed;  // bytes taken from the stream
    };
    // consumed shows where each check comes. Sizes over the limit are refused from the 8-byte
    // header alone. A message image whose own length disagrees with the frame is caught only after
    // its payload is read, e.g. 8 + 40 = 48 bytes.
    const Case cases[] = {
        {"size over the limit, rejected before its payload", frame(52428801, 10, std::string(64, 'x')),
         "Data stream corruption, compressedSize=52428801, uncompressedSize=10", 8},
        {"uncompressed size over the limit", frame(0, 52428801, std::string(64, 'x')),
         "Data stream corruption, compressedSize=0, uncompressedSize=52428801", 8},
        {"40 raw bytes claiming 100", frame(0, 40, messageImage(40, 100, 0)),
         "Data stream corruption, compressedSize=0, uncompressedSize=40", 48},
        {"5000 raw bytes claiming 6000", frame(0, 5000, messageImage(5000, 6000, 0)),
         "Data stream corruption, compressedSize=0, uncompressedSize=5000", 5008},
        {"bad LZ4 block", frame(5, 100, garbage),
         "Message decompression error (100:5:" + std::to_string(lz4Result) + ")", 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx;
        ScriptedTransport t;
        fx.attach(t);
        // txEnded is set to show that, unlike read failures, bad frames are logged whatever the
        // send side did.
        fx.owner.txEnded = true;
        t.incoming = c.stream;
        // A frame header a call at most, so that what was taken shows where
        // the check came, whatever the transport reads ahead.
        t.rxChunk = framecodec::kHeaderSize;
        EXPECT_FALSE(t.readMsg());
        EXPECT_EQ(t.readPos, c.consumed);
        auto records = fx.log.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].text, c.expected);
        // Corruption is logged exactly once per bad frame, at error level.
        EXPECT_EQ(records[0].level, wxLOG_Error);
    }
}

TEST(TransportFraming, ReadsFramesBackToBackFromPartialReads)
{
    const std::string a = messageImage(200, 10, 1);  // yields its first 43 bytes
    const std::string b = messageImage(5000, 4967, 2);
    const std::string c = messageImage(6000, 5967, 3);  // read straight into its message
    const std::string d = messageImage(4500, 10, 4);     // as large, but yields its first 43 bytes
    // Only b travels LZ4-compressed, with its compressed size in the header; the other three go
    // raw.
    const std::string stream = frame(0, 200, a) + frame(static_cast<uint32_t>(lz4Block(b).size()), 5000, lz4Block(b)) +
                               frame(0, 6000, c) + frame(0, 4500, d);
    // Chunk sizes from one byte up to unlimited show that frames decode the same whether split
    // anywhere or packed several to one read.
    for (size_t chunk : {size_t(1), size_t(7), size_t(4096), SIZE_MAX}) {
        SCOPED_TRACE(chunk);
        Fixture fx;
        ScriptedTransport t;
        fx.attach(t);
        t.incoming = stream;
        t.rxChunk = chunk;
        t.eagainBeforeData = 2;  // receive time-outs are waited out
        MessagePtr first = t.readMsg();
        ASSERT_TRUE(first);
        EXPECT_EQ(bytesOf(*first), a.substr(0, 43));
        MessagePtr second = t.readMsg();
        ASSERT_TRUE(second);
        EXPECT_TRUE(bytesOf(*second) == b);
        MessagePtr third = t.readMsg();
        ASSERT_TRUE(third);
        EXPECT_TRUE(bytesOf(*third) == c);
        MessagePtr fourth = t.readMsg();
        ASSERT_TRUE(fourth);
        EXPECT_TRUE(bytesOf(*fourth) == d.substr(0, 43));
        // readPos ending at the stream's size shows that all four frames were consumed, including
        // the unused tails of a and d, and nothing beyond them.
        EXPECT_EQ(t.readPos, stream.size());
        EXPECT_TRUE(fx.log.texts().empty());
    }
}

TEST(TransportFraming, RxStopEndsTheRead)
{
    const std::string stream = frame(0, 43, messageImage(43, 10, 0));
    struct Case {
        const char* name;
        size_t stopBeforeCall;  // rxStop is set as this read call starts (0: before readMsg)
        int expectedCalls;
    };
    const Case cases[] = {
        {"set on entry: nothing is read", 0, 0},
        {"set after part of the header", 2, 2},
        {"set after the header, in the payload", 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx;
        ScriptedTransport t;
        fx.attach(t);
        t.incoming = stream;
        // Five-byte reads split the 8-byte header, so a stop can fall inside the header or inside
        // the payload.
        t.rxChunk = 5;
        if (c.stopBeforeCall == 0)
            fx.owner.rxStop = true;
        else
            t.onRecv = [&](size_t call) {
                if (call + 1 == c.stopBeforeCall)
                    fx.owner.rxStop = true;
            };
        EXPECT_FALSE(t.readMsg());
        // recvCalls counts the receive calls made before the stop took effect; when the stop is
        // set on entry, none is made.
        EXPECT_EQ(t.recvCalls, c.expectedCalls == 0 ? 0 : c.expectedCalls - 1);
        uint8_t buffer[8];
        // rxStop stays set, so a later direct read also returns 0 without reading.
        EXPECT_EQ(t.readFully(buffer, sizeof buffer), 0);
    }
}

TEST(TransportFraming, SendFailuresAreLoggedByCause)
{
    struct Case {
        const char* name;
        size_t limit;  // bytes accepted before the failure
        ScriptedTransport::End end;
        bool tls;
        int sslError;
        bool rxEnded;
        const char* expected;
    };
    const Case cases[] = {
        {"peer closed", 0, {0, 0}, false, 0, false, "Connection 7 remotely disconnected gracefully (tx)"},
        {"reset mid frame", 20, {-1, ECONNRESET}, false, 0, false, "Connection 7 remotely disconnected abruptly (tx)"},
        {"interrupted", 0, {-1, EINTR}, false, 0, false, "Connection 7 socket closed (tx)"},
        {"no errno", 0, {-1, 0}, false, 0, false, "Connection 7 closed (tx)"},
        {"other error", 3, {-1, EPIPE}, false, 0, false,
         "Connection 7 sending msg didnt complete due to error 32, Broken pipe"},
        {"TLS shows its own code", 0, {-1, EIO}, true, -0x4E, false,
         "Connection 7 sending msg didnt complete due to error -78, Input/output error"},
        {"receive side ended first", 0, {-1, ECONNRESET}, false, 0, true, nullptr},
        {"receive side ended first, closed", 0, {0, 0}, false, 0, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx;
        ScriptedTransport t(nullptr, c.tls);
        fx.attach(t);
        // txLimit bytes are accepted before the scripted end, so outgoing ends up holding exactly
        // that many.
        t.txLimit = c.limit;
        t.txEnd = c.end;
        t.lastSSLError = c.sslError;
        // A failed send is logged only while the receive side has not ended. In TLS mode the code
        // shown is lastSSLError (-0x4E = -78).
        fx.owner.rxEnded = c.rxEnded;
        GrowBuffer frameBuffer;
        EXPECT_FALSE(t.sendMsg(randomMessage(100, 1), frameBuffer));
        std::vector<std::string> expected;
        if (c.expected != nullptr)
            expected.push_back(c.expected);
        EXPECT_EQ(fx.log.texts(), expected);
        EXPECT_EQ(t.outgoing.size(), c.limit);
        // A failed send leaves the owner's error flag unset; SizeLimitOnSend shows that an
        // oversized message sets it.
        EXPECT_FALSE(fx.owner.error);
    }
}

TEST(TransportFraming, PartialWritesContinueFromTheFirstUnwrittenByte)
{
    // randomMessage is deterministic, so this copy with seed 3 has the same bytes as each message
    // sent below.
    MessagePtr m = randomMessage(5000, 3);
    const std::string expected = frame(0, 5000, bytesOf(*m));
    FakeApplication rawOnly;
    // A negative limit turns compression off, so the frame stays raw and can be compared byte for
    // byte.
    rawOnly.set("/Transport/CompressionLimit", "-1");
    for (size_t chunk : {size_t(1), size_t(3), size_t(8), size_t(1000), SIZE_MAX}) {
        SCOPED_TRACE(chunk);
        Fixture fx;
        ScriptedTransport t(&rawOnly);
        fx.attach(t);
        // Each send call accepts at most txChunk bytes, and the transport must resume at the first
        // byte not yet accepted.
        t.txChunk = chunk;
        GrowBuffer frameBuffer;
        ASSERT_TRUE(t.sendMsg(randomMessage(5000, 3), frameBuffer));
        EXPECT_TRUE(t.outgoing == expected);
        EXPECT_TRUE(fx.log.texts().empty());
    }
}

TEST(TransportFraming, CompressionLimitComesFromTheConfiguration)
{
    struct Case {
        const char* name;
        const char* value;  // nullptr: key absent
        uint32_t size;
        bool compressed;
    };
    // Compression starts only above the limit. With the default, a 384-byte message stays raw and
    // a 385-byte one is compressed. A limit of 0 compresses even an empty 33-byte message.
    const Case cases[] = {
        {"default, at the limit", nullptr, 384, false},
        {"default, over the limit", nullptr, 385, true},
        {"limit 0", "0", 33, true},
        {"negative limit", "-1", 100000, false},
        {"raised limit", "1000", 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApplication app;
        if (c.value != nullptr)
            app.set("/Transport/CompressionLimit", c.value);
        Fixture fx;
        ScriptedTransport t(&app);
        fx.attach(t);
        GrowBuffer frameBuffer;
        MessagePtr m = allocMessage(16, c.size - 33);  // zeros: compressible
        const std::string original = bytesOf(*m);
        ASSERT_TRUE(t.sendMsg(std::move(m), frameBuffer));
        GrowBuffer scratch;
        framecodec::DecodedFrame d = framecodec::decodeFrame(
            reinterpret_cast<const uint8_t*>(t.outgoing.data()), t.outgoing.size(), scratch);
        ASSERT_TRUE(d.message);
        // A nonzero compressed size in the header marks a compressed frame. Either way, the
        // decoded message equals the original.
        EXPECT_EQ(d.sizes.compressedSize != 0, c.compressed);
        EXPECT_TRUE(bytesOf(*d.message) == original);
    }
}

TEST(TransportFraming, SizeLimitOnSend)
{
    Fixture fx;
    ScriptedTransport t;
    fx.attach(t);
    GrowBuffer frameBuffer;

    // Data of kMaxMessageSize - 33 bytes makes a message of exactly the largest allowed size. One
    // byte in each 4096 is set so the content is not all zeros.
    MessagePtr atLimit = allocMessage(18, framecodec::kMaxMessageSize - 33);
    for (uint32_t i = 0; i < atLimit->dataLength(); i += 4096)
        atLimit->data()[i] = static_cast<uint8_t>(i >> 12);
    const std::string original = bytesOf(*atLimit);
    ASSERT_TRUE(t.sendMsg(std::move(atLimit), frameBuffer));
    EXPECT_FALSE(fx.owner.error);
    {
        GrowBuffer scratch;
        framecodec::DecodedFrame d = framecodec::decodeFrame(
            reinterpret_cast<const uint8_t*>(t.outgoing.data()), t.outgoing.size(), scratch);
        ASSERT_TRUE(d.message);
        EXPECT_EQ(d.consumed, t.outgoing.size());
        EXPECT_TRUE(bytesOf(*d.message) == original);
    }

    t.outgoing.clear();
    // One data byte more gives 52428801 bytes in all. That message is refused before anything is
    // written, the owner's error flag is set, and one error-level line is logged.
    EXPECT_FALSE(t.sendMsg(allocMessage(18, framecodec::kMaxMessageSize - 32), frameBuffer));
    EXPECT_TRUE(fx.owner.error);
    EXPECT_TRUE(t.outgoing.empty());
    auto records = fx.log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "Msg too big (52428801 bytes) to send!");
    EXPECT_EQ(records[0].level, wxLOG_Error);
}

TEST(TransportFraming, SmallFramesThatHaveComeAreReadInOneCall)
{
    std::string stream;
    // Three 60-byte messages, each in a raw frame of 8 + 60 = 68 bytes, for 204 bytes in all.
    for (char seed = 0; seed < 3; ++seed)
        stream += frame(0, 60, messageImage(60, 27, seed));
    Fixture fx;
    ScriptedTransport t;
    fx.attach(t);
    t.incoming = stream;
    for (char seed = 0; seed < 3; ++seed) {
        MessagePtr m = t.readMsg();
        ASSERT_TRUE(m);
        EXPECT_EQ(bytesOf(*m), messageImage(60, 27, seed));
    }
    // The transport reads ahead into its own buffer, so the later frames are served without
    // further receive calls.
    EXPECT_EQ(t.recvCalls, 1) << "not one call for each frame's size and one for the rest";
}
