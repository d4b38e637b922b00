// The simulated server checked against a small socket client of its own,
// whose framing is written here from the wire layout and not taken from the
// server's codec.
#include <gtest/gtest.h>

#include "ByteFields.h"
#include "SimAnswerList.h"
#include "SimCommandProcessor.h"
#include "SimFrameCodec.h"
#include "SimMessage.h"
#include "SimMessageBuilder.h"
#include "SimMessageTypes.h"
#include "SimLoopbackDevice.h"
#include "SimServer.h"
#include "SimStorageDevice.h"

#include <lz4.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace simserver;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds one message in the wire layout without using SimMessage. The 33-byte header has the type
// at byte 0 and a four-byte field at 1, which the decode test reads as timeoutMs. Reserved bytes
// are left zero. The handle is at 17..24, least significant byte first, the address at 25 and the
// data length at 29, then the data follows. Example: message(kPing) is 33 bytes, and adding 400
// data bytes makes 433.
Bytes message(uint8_t type, Bytes data = {}, uint64_t handle = 0, uint32_t address = 0)
{
    Bytes m(33, 0);
    m[0] = type;
    for (int i = 0; i < 8; ++i)
        m[17 + i] = static_cast<uint8_t>(handle >> (8 * i));
    put32(m, 25, address);
    put32(m, 29, static_cast<uint32_t>(data.size()));
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

// Wraps a message in an uncompressed frame. Bytes 0..3 stay zero, which marks the frame as raw.
// Bytes 4..7 hold the message size, and the message starts at byte 8.
Bytes rawFrame(const Bytes& m)
{
    Bytes f(8 + m.size(), 0);
    put32(f, 4, static_cast<uint32_t>(m.size()));
    std::copy(m.begin(), m.end(), f.begin() + 8);
    return f;
}

// Builds a compressed frame. The LZ4 block length goes at 0 and the original message size at 4, so
// a reader knows how much to read and how large the decoded message must be. The scratch block is
// sized by LZ4_compressBound, and only its first n bytes are copied.
Bytes lz4Frame(const Bytes& m)
{
    Bytes block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(m.size()))));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(m.data()),
                                 reinterpret_cast<char*>(block.data()),
                                 static_cast<int>(m.size()), static_cast<int>(block.size()));
    Bytes f(8 + static_cast<size_t>(n), 0);
    put32(f, 0, static_cast<uint32_t>(n));
    put32(f, 4, static_cast<uint32_t>(m.size()));
    std::copy(block.begin(), block.begin() + n, f.begin() + 8);
    return f;
}

// One frame as TestClient::readFrame returns it. Both sizes are kept as sent, so a test can tell
// whether the server compressed.
struct Frame {
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    Bytes message;   // decoded
};

// The client side of one loopback connection; every read has a deadline.
class TestClient {
public:
    explicit TestClient(uint16_t port)
    {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    bool connected() const { return connected_; }

    // MSG_NOSIGNAL stops a write to a closed peer from raising SIGPIPE and ending the test
    // process. A short write counts as failure.
    bool send(const Bytes& bytes)
    {
        return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    // Reads n bytes; false on end of stream or time-out.
    bool read(Bytes& out, size_t n, std::chrono::milliseconds timeout = 3000ms)
    {
        // The time left is worked out again on each pass, so the deadline covers the whole read,
        // not each chunk. A poll time-out or error, or recv returning 0 at an orderly close,
        // returns false and leaves out partly filled.
        out.assign(n, 0);
        size_t got = 0;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            ssize_t r = ::recv(fd_.get(), out.data() + got, n - got, 0);
            if (r <= 0)
                return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }

    // Reads the 8 size bytes and refuses either size above 52428800. It then reads the block
    // length when compressed, or the message size when raw, and decompresses. It succeeds only
    // when LZ4 yields exactly the declared size and the dataLength at 29 matches the real data
    // length, so a header that misstates its data counts as a failure.
    bool readFrame(Frame& frame, std::chrono::milliseconds timeout = 3000ms)
    {
        Bytes sizes, payload;
        if (!read(sizes, 8, timeout))
            return false;
        frame.compressedSize = get32(sizes, 0);
        frame.uncompressedSize = get32(sizes, 4);
        // Oversize sizes are refused before any payload is read. A test that expects such a frame
        // must therefore read its eight size bytes with read().
        if (frame.compressedSize > 52428800 || frame.uncompressedSize > 52428800)
            return false;
        if (!read(payload, frame.compressedSize ? frame.compressedSize : frame.uncompressedSize,
                  timeout))
            return false;
        if (frame.compressedSize == 0) {
            frame.message = payload;
        } else {
            frame.message.assign(frame.uncompressedSize, 0);
            int r = LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data()),
                                        reinterpret_cast<char*>(frame.message.data()),
                                        static_cast<int>(payload.size()),
                                        static_cast<int>(frame.uncompressedSize));
            if (r != static_cast<int>(frame.uncompressedSize))
                return false;
        }
        return frame.message.size() >= 33 && get32(frame.message, 29) == frame.message.size() - 33;
    }

    // True when the server closed the stream (no byte within the time).
    bool sawEnd(std::chrono::milliseconds timeout = 3000ms)
    {
        // A poll time-out returns false. When data is readable, one byte is consumed: recv
        // returning 0 or an error means the stream ended. A byte that arrives instead gives false
        // and is lost from the stream.
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return false;
        uint8_t byte = 0;
        return ::recv(fd_.get(), &byte, 1, 0) <= 0;
    }

    // Sends a login with 128 data bytes in a raw frame. It accepts any frame whose first byte is
    // kLoginAck and leaves any later frames unread.
    bool login()
    {
        Frame ack;
        return send(rawFrame(message(msg::kLogin, Bytes(128, 'u')))) && readFrame(ack) &&
               ack.message[0] == msg::kLoginAck;
    }

private:
    // SimFd closes the socket when the client leaves scope, and the server sees that as a
    // disconnection. Several tests end a connection just by closing a block.
    SimFd fd_;
    bool connected_ = false;
};

class SimServerTest : public ::testing::Test {
protected:
    // Each TEST_F gets a freshly started server, and a nonzero port() shows it is listening.
    // Connection numbers and the disconnection count start over in every test, so the first client
    // is connection 1.
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
        ASSERT_NE(server.port(), 0);
    }
    SimServer server;
};

}  // namespace

// Each case runs decodeSizes on the first 8 bytes, then decodePayload on the rest, and any failure
// must leave a reason in error. Seven bytes cannot hold the sizes. A frame declaring zero bytes is
// refused. 52428801 is one byte past the limit, tried in either size field.
TEST(SimFrameCodecTest, DecodesOnlyWellFormedFrames)
{
    const Bytes ping = message(msg::kPing);
    const Bytes longer = message(msg::kCustomEvent, Bytes(400, 'a'));
    struct Case {
        const char* name;
        Bytes frame;
        bool ok;
        size_t messageSize;
    } cases[] = {
        {"raw", rawFrame(ping), true, 33},
        {"lz4", lz4Frame(longer), true, 433},
        {"short sizes", Bytes(7, 0), false, 0},
        {"empty frame", Bytes(8, 0), false, 0},
        {"uncompressed over the limit", SimFrameCodec::encodeSizes(0, 52428801), false, 0},
        {"compressed over the limit", SimFrameCodec::encodeSizes(52428801, 33), false, 0},
        {"corrupt block", SimFrameCodec::corruptLz4Frame(), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameSizes sizes;
        std::string error;
        Bytes out;
        bool ok = SimFrameCodec::decodeSizes(c.frame.data(), c.frame.size(), sizes, error) &&
                  SimFrameCodec::decodePayload(sizes, c.frame.data() + 8, c.frame.size() - 8,
                                               out, error);
        EXPECT_EQ(ok, c.ok) << error;
        if (c.ok)
            EXPECT_EQ(out.size(), c.messageSize);
        else
            EXPECT_FALSE(error.empty());
    }

    // An LZ4 block that decodes to fewer bytes than the frame claims.
    Bytes lying = lz4Frame(ping);
    // Byte 4 now claims 40 bytes while the block decodes to the 33 of a ping. decodeSizes accepts
    // the frame, and decodePayload must refuse it.
    put32(lying, 4, 40);
    FrameSizes sizes;
    std::string error;
    Bytes out;
    ASSERT_TRUE(SimFrameCodec::decodeSizes(lying.data(), 8, sizes, error));
    EXPECT_FALSE(SimFrameCodec::decodePayload(sizes, lying.data() + 8, lying.size() - 8, out, error));
}

TEST(SimFrameCodecTest, AutoCompressesOnlyLongMessagesThatShrink)
{
    // Fills 500 bytes from a linear congruential generator, keeping the top byte of each state.
    // The Auto case expects this data to stay raw because LZ4 cannot shrink it.
    Bytes noise(500);
    uint32_t x = 12345;
    for (uint8_t& b : noise) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 24);
    }
    // Auto compresses only messages above 384 bytes: 33 + 351 = 384 stays raw, while 33 + 352 =
    // 385 is compressed. Lz4 compresses even a bare 33-byte header, and Raw never compresses, even
    // at 1033 bytes.
    struct Case {
        const char* name;
        Bytes message;
        Compression mode;
        bool compressed;
    } cases[] = {
        {"384 bytes", message(msg::kServerText, Bytes(351, 'a')), Compression::Auto, false},
        {"385 bytes", message(msg::kServerText, Bytes(352, 'a')), Compression::Auto, true},
        {"incompressible", noise, Compression::Auto, false},
        {"forced on a header", message(msg::kPingAnswer), Compression::Lz4, true},
        {"forced raw", message(msg::kServerText, Bytes(1000, 'a')), Compression::Raw, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes frame = SimFrameCodec::encode(c.message, c.mode);
        // A nonzero size at 0 means compressed, and byte 4 carries the original size in both
        // modes. For compressed frames the block must fill the rest of the frame exactly and
        // decode back to the original.
        uint32_t compressedSize = get32(frame, 0);
        EXPECT_EQ(compressedSize != 0, c.compressed);
        EXPECT_EQ(get32(frame, 4), c.message.size());
        Bytes decoded(c.message.size());
        if (c.compressed) {
            ASSERT_EQ(frame.size(), 8 + compressedSize);
            EXPECT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(frame.data() + 8),
                                          reinterpret_cast<char*>(decoded.data()),
                                          static_cast<int>(compressedSize),
                                          static_cast<int>(decoded.size())),
                      static_cast<int>(decoded.size()));
        } else {
            decoded.assign(frame.begin() + 8, frame.end());
        }
        EXPECT_EQ(decoded, c.message);
    }
}

// Round 0 builds a 3000-byte answer. Round 1 clears the list and builds a 3-byte one, showing that
// a reused buffer holds only the new data. start() returns a buffer that already holds the header
// for the request. add() appends a whole message, dropLast() discards the last started answer, and
// take() adopts a buffer filled elsewhere.
TEST(SimAnswerListTest, FramesHoldTheirAnswersAcrossReuse)
{
    SimMessage request(msg::kBulkIntTransfer, 0x01020304);
    request.requestHandle = 0x1122334455667788ull;
    SimAnswerList answers;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "fresh frames" : "frames reused after a longer answer");
        answers.clear();
        std::vector<uint8_t>& built = answers.start(request, msg::kBulkIntTransferAck);
        const Bytes data = round == 0 ? Bytes(3000, 0x5a) : Bytes{1, 2, 3};
        built.insert(built.end(), data.begin(), data.end());
        answers.add(SimMessage(msg::kPingAnswer));
        answers.start(request, msg::kControlTransferAck).push_back(9);
        answers.dropLast();
        // A frame built elsewhere, as a device's own buffer.
        std::vector<uint8_t> own(SimAnswerList::kDataAt + 2, 7);
        // The buffer is all 7s. putHeader writes the header in front of kDataAt, so the two bytes
        // after it remain the data {7, 7}.
        SimAnswerList::putHeader(own, request, msg::kClearHaltAck);
        answers.take(own);
        // Three answers remain: the bulk ack at 0, the ping answer at 1 and the adopted frame at
        // 2, since dropLast removed the control ack.
        ASSERT_EQ(answers.size(), 3u);
        EXPECT_EQ(answers.message(2).encode(),
                  message(msg::kClearHaltAck, {7, 7}, request.requestHandle, request.address));

        Bytes expected = message(msg::kBulkIntTransferAck, data, request.requestHandle, request.address);
        for (Compression mode : {Compression::Raw, Compression::Lz4}) {
            // frame(0) is copied so each mode frames its own copy in place. Each copy must decode
            // back to the expected message, and message(0) afterwards still encodes to the same
            // bytes.
            std::vector<uint8_t> frame = answers.frame(0);
            std::vector<uint8_t> scratch;
            SimFrameCodec::frameInPlace(frame, mode, scratch);
            FrameSizes sizes;
            Bytes decoded;
            std::string why;
            ASSERT_TRUE(SimFrameCodec::decodeSizes(frame.data(), frame.size(), sizes, why)) << why;
            ASSERT_TRUE(SimFrameCodec::decodePayload(sizes, frame.data() + 8, frame.size() - 8, decoded, why)) << why;
            EXPECT_EQ(decoded, expected);
        }
        EXPECT_EQ(answers.message(0).encode(), expected);
        EXPECT_EQ(answers.messages()[1].encode(), message(msg::kPingAnswer));
    }
}

// Bytes 1..4 carry 3000 into timeoutMs, and byte 9 lands in reserved[4], so reserved starts at
// byte 5. Decoding then encoding must return the same bytes, reserved ones included.
TEST(SimMessageTest, DecodesHeaderFieldsAndRejectsLengthMismatch)
{
    Bytes m = message(msg::kBulkIntTransfer, Bytes{1, 2, 3}, 0x1122334455667788ull, 0x01020304);
    put32(m, 1, 3000);
    m[9] = 0xee;
    SimMessage out;
    std::string error;
    ASSERT_TRUE(SimMessage::decode(m.data(), m.size(), out, error)) << error;
    EXPECT_EQ(out.type, msg::kBulkIntTransfer);
    EXPECT_EQ(out.timeoutMs, 3000u);
    EXPECT_EQ(out.reserved[4], 0xee);
    EXPECT_FALSE(out.reservedIsZero());
    EXPECT_EQ(out.requestHandle, 0x1122334455667788ull);
    EXPECT_EQ(out.address, 0x01020304u);
    EXPECT_EQ(out.data, (Bytes{1, 2, 3}));
    EXPECT_EQ(out.encode(), m);

    // Each bad buffer is zero apart from dataLength. Thirty-two bytes is one short of a header.
    // The other two claim 100 and 10 data bytes, but really carry 7 and 167.
    struct Case {
        const char* name;
        size_t size;
        uint32_t dataLength;
    } bad[] = {{"shorter than a header", 32, 0}, {"claims more", 40, 100}, {"claims less", 200, 10}};
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        Bytes b(c.size, 0);
        if (c.size >= 33)
            put32(b, 29, c.dataLength);
        EXPECT_FALSE(SimMessage::decode(b.data(), b.size(), out, error));
    }
}

// With the full length the ack is 757 bytes: 33 of header and 724 of data. The checks pin down the
// layout: 8 at 33, and "Name" at 34 with a terminator at 38. A 37-byte serial fills 162 to 198
// with no terminator inside the field. Version bytes 2, 4, 3 sit at 217..219 and remoteAdmin at
// 220. The hostname starts at 221, the interface name ends at 480, the pin is at 751..754 and
// uaspSupported at 756.
TEST(SimMessageBuilderTest, LoginAckAndDeviceRecordSitAtTheirOffsets)
{
    LoginAckSettings s;
    s.serverName = "Name";
    s.serverSerial = std::string(37, 'S');   // fills its field, no terminator
    s.serverMajor = 2;
    s.serverMinor = 4;
    s.serverRevision = 3;
    s.remoteAdmin = true;
    s.hostname = "host";
    s.interfaceName = "eth9";
    s.lumenoPin = {{9, 8, 7, 6}};
    s.uaspSupported = true;
    Bytes ack = SimMessageBuilder::loginAck(s).encode();
    ASSERT_EQ(ack.size(), 757u);
    struct Field {
        size_t at;
        uint8_t value;
    } ackFields[] = {{0, 1},     {33, 8},   {34, 'N'},  {37, 'e'},  {38, 0},   {162, 'S'},
                     {198, 'S'}, {199, 0},  {201, 0x51}, {217, 2},  {218, 4},  {219, 3},
                     {220, 1},   {221, 'h'}, {477, 'e'}, {480, '9'}, {751, 9}, {754, 6},
                     {756, 1}};
    for (const Field& f : ackFields)
        EXPECT_EQ(ack[f.at], f.value) << "login ack byte " << f.at;

    // dataLength sets the ack length: 187 gives 220 bytes with 187 in the length field. 1000 gives
    // 1033, longer than the full 724.
    s.dataLength = 187;
    Bytes shortAck = SimMessageBuilder::loginAck(s).encode();
    EXPECT_EQ(shortAck.size(), 220u);
    EXPECT_EQ(get32(shortAck, 29), 187u);
    s.dataLength = 1000;
    EXPECT_EQ(SimMessageBuilder::loginAck(s).encode().size(), 1033u);

    // The record is 532 bytes. Vendor and product go low byte first at 33..36. Address 0x00010203
    // sits at 165..168 with 3 first, and the state at 169. The nickname is at 190, the class at
    // 256, the serial at 339 and the bound hostname at 467, with hideClientInfo in the last byte,
    // 531.
    SimDevice d;
    d.idVendor = 0x1234;
    d.idProduct = 0xabcd;
    d.address = 0x00010203;
    d.state = 3;
    d.nickname = "nick";
    d.firstInterfaceClass = 8;
    d.deviceSerial = "SER";
    d.boundClientHostname = "peer";
    d.hideClientInfo = true;
    Bytes dev = SimMessageBuilder::deviceChanged(d).encode();
    ASSERT_EQ(dev.size(), 532u);
    EXPECT_EQ(get32(dev, 25), 0u) << "the address travels in the record only";
    Field devFields[] = {{0, 16},    {33, 0x34}, {34, 0x12}, {35, 0xcd}, {36, 0xab}, {37, 'S'},
                         {101, 'S'}, {165, 3},   {166, 2},   {167, 1},   {169, 3},   {190, 'n'},
                         {254, 1},   {256, 8},   {339, 'S'}, {467, 'p'}, {531, 1}};
    for (const Field& f : devFields)
        EXPECT_EQ(dev[f.at], f.value) << "device record byte " << f.at;
}

// waitForMessage returns the recorded message with how its frame arrived, so compressedSize 0
// shows the login came raw. Each recorded message is handed out once, so a second wait for the
// same ping times out after 50 ms.
TEST_F(SimServerTest, AnswersLoginPingAndSendsTimeRequests)
{
    TestClient client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(rawFrame(message(msg::kLogin, Bytes(128, 'u')))));
    Frame ack;
    ASSERT_TRUE(client.readFrame(ack));
    EXPECT_EQ(ack.message[0], msg::kLoginAck);
    EXPECT_EQ(ack.message.size(), 33u + LoginAckSettings::kFullDataLength);
    EXPECT_EQ(ack.message[33], 8);
    auto login = server.waitForMessage(msg::kLogin, 2000ms);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->message.data.size(), 128u);
    EXPECT_EQ(login->compressedSize, 0u);
    EXPECT_EQ(login->connection, 1u);

    // A compressed ping is read as well as a raw one; the answer is header only.
    ASSERT_TRUE(client.send(lz4Frame(message(msg::kPing, Bytes(500, 0), 77))));
    Frame answer;
    ASSERT_TRUE(client.readFrame(answer));
    EXPECT_EQ(answer.message, message(msg::kPingAnswer));
    auto ping = server.waitForMessage(msg::kPing, 2000ms);
    ASSERT_TRUE(ping);
    // The 500 zero bytes made this ping compressible, and the record keeps its nonzero compressed
    // size. The answer carries handle 0, not the ping's 77.
    EXPECT_NE(ping->compressedSize, 0u);
    EXPECT_EQ(ping->message.requestHandle, 77u);
    EXPECT_FALSE(server.waitForMessage(msg::kPing, 50ms)) << "each message is returned once";

    ASSERT_TRUE(server.sendTimeRequest());
    Frame request;
    ASSERT_TRUE(client.readFrame(request));
    EXPECT_EQ(request.message, message(msg::kTimeRequest));

    // After setCompression(Lz4), a resent login ack arrives compressed but decodes to the same
    // bytes as the raw ack sent at login.
    server.setCompression(Compression::Lz4);
    ASSERT_TRUE(server.sendLoginAck());
    Frame packed;
    ASSERT_TRUE(client.readFrame(packed));
    EXPECT_NE(packed.compressedSize, 0u);
    EXPECT_EQ(packed.message, ack.message);
}

// A device added before the client is ready is reported only after kClientReady. Later additions
// and removals are sent without a request. A report has the address at 165 and the state at 169,
// which is 1 here and 0 after removal. Removing an address that is gone returns false.
TEST_F(SimServerTest, ReportsDevicesOnceTheClientIsReady)
{
    SimDevice first;
    first.address = 5;
    server.addDevice(first);
    TestClient client(server.port());
    ASSERT_TRUE(client.login());

    ASSERT_TRUE(client.send(rawFrame(message(msg::kClientReady))));
    Frame report;
    ASSERT_TRUE(client.readFrame(report));
    EXPECT_EQ(report.message[0], msg::kDeviceChanged);
    EXPECT_EQ(get32(report.message, 165), 5u);
    EXPECT_EQ(report.message[169], 1);

    SimDevice second;
    second.address = 6;
    server.addDevice(second);
    ASSERT_TRUE(client.readFrame(report));
    EXPECT_EQ(get32(report.message, 165), 6u);

    ASSERT_TRUE(server.removeDevice(5));
    ASSERT_TRUE(client.readFrame(report));
    EXPECT_EQ(get32(report.message, 165), 5u);
    EXPECT_EQ(report.message[169], 0) << "a removed device is reported with state 0";
    EXPECT_FALSE(server.removeDevice(5));
}

// The four blocks share one server and run in order. waitForDisconnections with the running total,
// 1 to 4, makes each block start only after the previous connection is gone.
TEST_F(SimServerTest, FaultKnobs)
{
    {
        SCOPED_TRACE("close after the login");
        // closeAfter(1) closes after the first message, but its answer goes out first, so login()
        // succeeds before the end is seen.
        server.closeAfter(1);
        TestClient client(server.port());
        ASSERT_TRUE(client.login()) << "the last message is still answered";
        EXPECT_TRUE(client.sawEnd());
        ASSERT_TRUE(server.waitForDisconnections(1, 2000ms));
    }
    {
        SCOPED_TRACE("oversize and corrupt frames; a new connection after a close");
        TestClient client(server.port());
        ASSERT_TRUE(client.login()) << "the listener serves the next connection";
        // This frame declares 52428801 raw bytes, past what readFrame accepts, so only its eight
        // size bytes are read and checked. The corrupt LZ4 frame sent next must make readFrame
        // fail.
        ASSERT_TRUE(server.sendOversizeFrame());
        Bytes sizes;
        ASSERT_TRUE(client.read(sizes, 8));
        EXPECT_EQ(get32(sizes, 0), 0u);
        EXPECT_EQ(get32(sizes, 4), 52428801u);
        ASSERT_TRUE(server.sendCorruptLz4Frame());
        Frame bad;
        EXPECT_FALSE(client.readFrame(bad));
    }
    ASSERT_TRUE(server.waitForDisconnections(2, 2000ms));
    {
        SCOPED_TRACE("silent, then an orderly close");
        TestClient client(server.port());
        ASSERT_TRUE(client.login());
        // While silent, the server still reads and records messages but answers none, so a 200 ms
        // read finds nothing. closeConnection then ends the stream from the server side.
        server.setSilent(true);
        ASSERT_TRUE(client.send(rawFrame(message(msg::kPing))));
        ASSERT_TRUE(server.waitForMessage(msg::kPing, 2000ms)) << "still read and recorded";
        Frame none;
        EXPECT_FALSE(client.readFrame(none, 200ms));
        server.setSilent(false);
        server.closeConnection();
        EXPECT_TRUE(client.sawEnd());
    }
    ASSERT_TRUE(server.waitForDisconnections(3, 2000ms));
    {
        SCOPED_TRACE("a client frame over the limit is refused");
        TestClient client(server.port());
        // Only the sizes of an over-limit frame are sent. The server closes without waiting for
        // payload and logs an error containing "size limit".
        ASSERT_TRUE(client.send(SimFrameCodec::encodeSizes(0, 52428801)));
        EXPECT_TRUE(client.sawEnd());
        ASSERT_TRUE(server.waitForDisconnections(4, 2000ms));
        ASSERT_FALSE(server.errors().empty());
        EXPECT_NE(server.errors().back().find("size limit"), std::string::npos);
    }
    // Counts every accepted connection, four here, one per block.
    EXPECT_EQ(server.connections(), 4u);
}

// Two cases send complete frames with bad messages. One is 20 bytes, shorter than the 33-byte
// header. The other is 36 bytes whose dataLength claims 5 instead of 3. Two cases cut a frame
// announcing a 133-byte message after 20 and after 50 payload bytes. Each exact reason must be the
// newest entry in errors().
TEST_F(SimServerTest, MalformedRawFramesAreRefusedWithTheirReason)
{
    Bytes claimsMore = message(msg::kPing, Bytes(3, 0));
    put32(claimsMore, 29, 5);
    Bytes cut = rawFrame(message(msg::kBulkIntTransfer, Bytes(100, 1)));
    cut.resize(8 + 50);
    struct Case {
        const char* name;
        Bytes stream;
        const char* error;
    } cases[] = {
        {"shorter than a header", rawFrame(Bytes(20, 0)), "message of 20 bytes is shorter than its header"},
        {"length disagrees", rawFrame(claimsMore), "message of 36 bytes claims dataLength 5"},
        {"ends inside the header", Bytes(cut.begin(), cut.begin() + 8 + 20),
         "stream ended inside a frame after 20 of 133 payload bytes"},
        {"ends inside the data", cut, "stream ended inside a frame after 50 of 133 payload bytes"},
    };
    unsigned closed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            TestClient client(server.port());
            ASSERT_TRUE(client.login());
            ASSERT_TRUE(client.send(c.stream));
            // A cut frame leaves the server waiting for more bytes, so its error appears only once
            // the client leaves the block and closes its side. Complete but malformed frames make
            // the server close first, which sawEnd sees.
            if (std::string(c.error).find("stream ended") == std::string::npos) {
                EXPECT_TRUE(client.sawEnd());
            }
        }
        ASSERT_TRUE(server.waitForDisconnections(++closed, 2000ms));
        ASSERT_FALSE(server.errors().empty());
        EXPECT_EQ(server.errors().back(), c.error);
    }
    // Four connections give four errors, and the logins add none.
    EXPECT_EQ(server.errors().size(), 4u);
}

// Each line gets exactly one reply text. Only the first device add succeeds, so one device
// remains. %20 in a value becomes a space, and len sets dataLength. -2147483649 is one below the
// int32_t range and is refused as a status. time-request is answered "ERR not sent" here, with no
// client connected.
TEST_F(SimServerTest, CommandsDriveTheServer)
{
    SimCommandProcessor commands(server);
    bool quit = false;
    struct Case {
        const char* line;
        const char* reply;
    } cases[] = {
        {"device add 9 vid=0x1234 product=Big%20Disk class=8 len=300", "OK"},
        {"device add 10 colour=red", "ERR unknown device key colour"},
        {"device add x", "ERR bad address x"},
        {"device remove 11", "ERR no such device"},
        {"ack version=2.4.3 name=A%20B len=443", "OK"},
        {"ack version=2.4", "ERR expected version M.m.r, got 2.4"},
        {"time-request", "ERR not sent"},
        {"close-after two", "ERR bad number two"},
        {"compression zip", "ERR expected raw, lz4 or auto"},
        {"silent maybe", "ERR unknown command: silent maybe"},
        {"send 300", "ERR expected send TYPE [key=value ...]"},
        {"emulate 5 floppy", "ERR expected emulate ADDR loopback|storage [MIB]|password SECRET|passthrough BUS:DEV [key=value ...]"},
        {"emulate 5 storage 0", "ERR bad size 0"},
        {"emulate 5 password", "ERR expected emulate ADDR loopback|storage [MIB]|password SECRET|passthrough BUS:DEV [key=value ...]"},
        {"emulate 5 passthrough 1:256",
         "ERR expected emulate ADDR loopback|storage [MIB]|password SECRET|passthrough BUS:DEV [key=value ...]"},
        {"emulate 5 passthrough 250:250", "ERR /dev/bus/usb/250/250: No such file or directory"},
        {"emulate 5 loopback colour=red", "ERR unknown device key colour"},
        {"bind-fail 5 maybe", "ERR bad status maybe"},
        {"bind-fail 5 -2147483649", "ERR bad status -2147483649"},
        {"kick 5", "ERR not in use by the client"},
        {"kick 5 soon", "ERR bad delay soon"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(commands.execute(c.line, quit), c.reply) << c.line;
    EXPECT_FALSE(quit);
    ASSERT_EQ(server.devices().size(), 1u);
    EXPECT_EQ(server.devices()[0].product, "Big Disk");
    EXPECT_EQ(server.devices()[0].dataLength, 300u);
    EXPECT_EQ(server.loginAck().serverName, "A B");
    EXPECT_EQ(server.loginAck().serverRevision, 3);

    TestClient client(server.port());
    ASSERT_TRUE(client.login());
    // A header whose dataLength lies about the data, sent raw.
    EXPECT_EQ(commands.execute("send 45 address=7 data=0102 len=100", quit), "OK");
    Bytes frame;
    ASSERT_TRUE(client.read(frame, 8 + 35));
    EXPECT_EQ(get32(frame, 4), 35u);
    EXPECT_EQ(get32(frame, 8 + 25), 7u);
    EXPECT_EQ(get32(frame, 8 + 29), 100u);
    // quit replies OK and sets the flag the caller reads. None of the earlier lines set it.
    EXPECT_EQ(commands.execute("quit", quit), "OK");
    EXPECT_TRUE(quit);
}

namespace {

// A device record with only address and state set, for addDevice and addEmulatedDevice.
SimDevice reportOf(uint32_t address, uint8_t state = 1)
{
    SimDevice d;
    d.address = address;
    d.state = state;
    return d;
}

Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// The signed status at bytes 33..36 of a bind or unbind ack. INT32_MIN stands for a message too
// short to hold one, and no case here expects that value.
int32_t status(const Frame& f)
{
    return f.message.size() >= 37 ? static_cast<int32_t>(get32(f.message, 33)) : INT32_MIN;
}

// Bytes 170..185 of a device report: the 16-byte UUID of the connection the device is bound to,
// all zero when free.
Bytes uuidAt(const Frame& report)
{
    return Bytes(report.message.begin() + 170, report.message.begin() + 186);
}

// Data of a bulk or interrupt request. The endpoint is at byte 0, 3 in the four-byte field at 5,
// the length at 9, and any outgoing bytes from 13. Following USB endpoint numbering, 0x81 is an IN
// endpoint and 0x01 an OUT one.
Bytes bulkRequest(uint8_t endpoint, uint32_t length, const Bytes& out = {})
{
    Bytes d(13 + out.size(), 0);
    d[0] = endpoint;
    put32(d, 5, 3);
    put32(d, 9, length);
    std::copy(out.begin(), out.end(), d.begin() + 13);
    return d;
}

}  // namespace

// A bind ack with status 1 is followed by a report with state 3 and this connection's UUID.
// Stopping gives an unbind ack with status 0, then a report with state 1 and a zero UUID.
TEST_F(SimServerTest, UseAndStopBindAndReleaseAnEmulatedDevice)
{
    auto usb = std::make_shared<SimLoopbackDevice>("QZCL00000007");
    server.addEmulatedDevice(reportOf(7), usb);
    const auto uuid = server.loginAck().connectionUUID;
    const Bytes ours(uuid.begin(), uuid.end());
    TestClient client(server.port());
    ASSERT_TRUE(client.login());
    ASSERT_TRUE(client.send(rawFrame(message(msg::kClientReady))));
    Frame report;
    ASSERT_TRUE(client.readFrame(report));

    ASSERT_TRUE(client.send(rawFrame(message(msg::kUseDevice, {}, 0, 7))));
    Frame ack;
    ASSERT_TRUE(client.readFrame(ack));
    const Bytes& m = ack.message;
    ASSERT_EQ(m[0], msg::kBindAck);
    EXPECT_EQ(get32(m, 25), 7u);
    EXPECT_EQ(status(ack), 1);
    // The successful ack holds the speed at 37 (2 here) and the 18-byte device descriptor at
    // 38..55. The configuration descriptor starts at 56 and is padded with zeros up to 65591,
    // followed by a terminated product name, for at least 65592 bytes.
    ASSERT_GE(m.size(), 65592u);
    EXPECT_EQ(m[37], 2) << "high speed";
    EXPECT_EQ(Bytes(m.begin() + 38, m.begin() + 56), usb->deviceDescriptor());
    const Bytes configuration = usb->configurationDescriptor();
    EXPECT_EQ(Bytes(m.begin() + 56, m.begin() + 56 + static_cast<long>(configuration.size())), configuration);
    EXPECT_TRUE(std::all_of(m.begin() + 56 + static_cast<long>(configuration.size()), m.begin() + 65591,
                            [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m[65591])), "Sim Loopback");
    EXPECT_EQ(m.back(), 0);

    ASSERT_TRUE(client.readFrame(report));
    EXPECT_EQ(report.message[0], msg::kDeviceChanged);
    EXPECT_EQ(get32(report.message, 165), 7u);
    EXPECT_EQ(report.message[169], 3);
    EXPECT_EQ(uuidAt(report), ours) << "bound to this connection";
    EXPECT_EQ(server.boundConnection(7), 1u);

    // Transfers reach the device; answers echo the handle and the address.
    ASSERT_TRUE(client.send(rawFrame(message(msg::kBulkIntTransfer, bulkRequest(0x01, 3, {4, 5, 6}), 42, 7))));
    ASSERT_TRUE(client.send(rawFrame(message(msg::kBulkIntTransfer, bulkRequest(0x81, 512), 43, 7))));
    Frame answer;
    ASSERT_TRUE(client.readFrame(answer));
    EXPECT_EQ(answer.message, message(msg::kBulkIntTransferAck, Bytes{3, 0, 0, 0}, 42, 7));
    ASSERT_TRUE(client.readFrame(answer));
    EXPECT_EQ(answer.message, message(msg::kBulkIntTransferAck, Bytes{3, 0, 0, 0, 4, 5, 6}, 43, 7));

    ASSERT_TRUE(client.send(rawFrame(message(msg::kStopUsingDevice, {}, 0, 7))));
    Frame unbind;
    ASSERT_TRUE(client.readFrame(unbind));
    EXPECT_EQ(unbind.message, message(msg::kUnbindAck, Bytes{0, 0, 0, 0}, 0, 7));
    ASSERT_TRUE(client.readFrame(report));
    EXPECT_EQ(report.message[169], 1);
    EXPECT_EQ(uuidAt(report), Bytes(16, 0));
    EXPECT_EQ(server.boundConnection(7), 0u);

    // A device no longer in use: stop is refused, transfers get nothing.
    ASSERT_TRUE(client.send(rawFrame(message(msg::kStopUsingDevice, {}, 0, 7))));
    ASSERT_TRUE(client.readFrame(unbind));
    EXPECT_EQ(status(unbind), -1);
    ASSERT_TRUE(client.send(rawFrame(message(msg::kBulkIntTransfer, bulkRequest(0x81, 512), 44, 7))));
    ASSERT_TRUE(server.waitForMessage(msg::kBulkIntTransfer, 2000ms));
    ASSERT_TRUE(server.waitForMessage(msg::kBulkIntTransfer, 2000ms));
    ASSERT_TRUE(server.waitForMessage(msg::kBulkIntTransfer, 2000ms));
    EXPECT_FALSE(client.readFrame(answer, 200ms));

    // Taken away by the server: unbind status 2, then the free report.
    EXPECT_FALSE(server.kick(7));
    ASSERT_TRUE(client.send(rawFrame(message(msg::kUseDevice, {}, 0, 7))));
    ASSERT_TRUE(client.readFrame(ack));
    ASSERT_TRUE(client.readFrame(report));
    ASSERT_TRUE(server.kick(7, 10ms));
    ASSERT_TRUE(client.readFrame(unbind));
    EXPECT_EQ(unbind.message, message(msg::kUnbindAck, Bytes{2, 0, 0, 0}, 0, 7));
    ASSERT_TRUE(client.readFrame(report));
    EXPECT_EQ(report.message[169], 1);

    // The end of the connection frees what it used.
    ASSERT_TRUE(client.send(rawFrame(message(msg::kUseDevice, {}, 0, 7))));
    ASSERT_TRUE(client.readFrame(ack));
    EXPECT_EQ(status(ack), 1);
    ASSERT_TRUE(client.readFrame(report));
    // Ending the connection from the server side leaves device 7 with no bound connection and with
    // state 1 again.
    server.closeConnection();
    ASSERT_TRUE(server.waitForDisconnections(1, 2000ms));
    EXPECT_EQ(server.boundConnection(7), 0u);
    EXPECT_EQ(server.devices()[0].state, 1);
}

namespace {

// A device that answers later, from a thread of its own, as a real device
// passed through does.
class LaterDevice : public SimLoopbackDevice {
public:
    LaterDevice() : SimLoopbackDevice("QZCL00000009") {}
    // sink_ is assigned only here. The test later finds hasSink false after the device is replaced
    // or removed, which can only follow from the server calling this with an empty sink. The mutex
    // guards both the sink and the held requests, because the sink is called from another thread.
    void setAnswerSink(AnswerSink sink) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sink_ = std::move(sink);
    }
    // Stores the request and answers nothing, so the server gets no answer while serving it. The
    // answer arrives later through the sink.
    void handle(const SimMessage& request, SimAnswerList&) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.push_back(request);
    }
    bool hasSink()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<bool>(sink_);
    }
    size_t held()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_.size();
    }
    // Builds one bulk ack per held request from 3 and {1,2,3}, which the client sees as data
    // {3,0,0,0,1,2,3}. The acks are handed to the sink from a new thread, and join makes the call
    // finish before the test reads. Calling an empty sink would throw, so the test checks hasSink
    // first.
    void answerHeldFromAnotherThread()
    {
        std::thread([this] {
            std::lock_guard<std::mutex> lock(mutex_);
            SimAnswerList answers;
            for (const SimMessage& request : held_)
                answers.add(SimMessageBuilder::bulkIntAck(request, 3, {1, 2, 3}));
            sink_(answers);
            held_.clear();
        }).join();
    }

private:
    std::mutex mutex_;
    AnswerSink sink_;
    std::vector<SimMessage> held_;
};

}  // namespace

TEST_F(SimServerTest, ADeviceAnswersFromItsOwnThreadWhileItIsServed)
{
    auto later = std::make_shared<LaterDevice>();
    server.addEmulatedDevice(reportOf(9), later);
    ASSERT_TRUE(later->hasSink());
    TestClient client(server.port());
    ASSERT_TRUE(client.login());
    ASSERT_TRUE(client.send(rawFrame(message(msg::kUseDevice, {}, 0, 9))));
    Frame frame;
    ASSERT_TRUE(client.readFrame(frame));
    ASSERT_EQ(frame.message[0], msg::kBindAck);
    ASSERT_TRUE(client.readFrame(frame));   // the report of the bound device

    // A read request for 3 bytes from endpoint 0x81, written byte by byte: the endpoint at 0, and
    // 3 at byte 5 and at byte 9.
    Bytes read(13, 0);
    read[0] = 0x81;
    read[5] = 3;
    read[9] = 3;
    ASSERT_TRUE(client.send(rawFrame(message(msg::kBulkIntTransfer, read, 0x1234, 9))));
    // Waits up to 300 × 10 ms = 3 s for the server to pass the request to the device. Otherwise
    // answerHeldFromAnotherThread could run with nothing held.
    for (int i = 0; i < 300 && later->held() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    later->answerHeldFromAnotherThread();
    ASSERT_TRUE(client.readFrame(frame));
    EXPECT_EQ(frame.message[0], msg::kBulkIntTransferAck);
    EXPECT_EQ(get32(frame.message, 17), 0x1234u) << "the request's handle";
    EXPECT_EQ(Bytes(frame.message.begin() + 33, frame.message.end()), (Bytes{3, 0, 0, 0, 1, 2, 3}));

    // A device the server no longer serves cannot reach its client.
    server.addEmulatedDevice(reportOf(9), std::make_shared<SimLoopbackDevice>("QZCL00000009"));
    EXPECT_FALSE(later->hasSink());
    auto removed = std::make_shared<LaterDevice>();
    server.addEmulatedDevice(reportOf(10), removed);
    ASSERT_TRUE(server.removeDevice(10));
    EXPECT_FALSE(removed->hasSink());
}

// Device 8 has the password "abc", and kDevicePassword data must begin with its lowercase hex MD5.
// A wrong, cut or uppercase digest gives -8, while text after a full digest is accepted. Failed
// acks are 37 bytes, header plus status. A successful one is followed by a report with state 3.
TEST_F(SimServerTest, UseRequestsGetScriptedAndPasswordStatuses)
{
    // MD5 of "abc".
    const std::string digest = "90ed2ecb2eff2718d6963f7d28e17f72";
    std::string upper = digest;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Device 11 is reported in use (state 3) with a UUID whose first byte is 0x99. A use request
    // for it answers -6.
    SimDevice taken = reportOf(11, 3);
    taken.boundConnectionUUID[0] = 0x99;
    server.addEmulatedDevice(reportOf(7), std::make_shared<SimLoopbackDevice>("QZCL00000007"));
    server.addEmulatedDevice(reportOf(8), std::make_shared<SimLoopbackDevice>("QZCL00000008"), std::string("abc"));
    server.addDevice(reportOf(9));
    server.addEmulatedDevice(reportOf(10), std::make_shared<SimStorageDevice>("QZCL0000000A", 1 << 20));
    // Device 10 answers -2 to every use request until setBindFailure receives nullopt at the end.
    server.setBindFailure(10, -2);
    server.addEmulatedDevice(taken, std::make_shared<SimLoopbackDevice>("QZCL0000000B"));
    server.addEmulatedDevice(reportOf(12, 0), std::make_shared<SimLoopbackDevice>("QZCL0000000C"));

    TestClient client(server.port());
    ASSERT_TRUE(client.login());
    struct Case {
        const char* name;
        uint8_t type;
        uint32_t address;
        Bytes data;
        int32_t status;
    } cases[] = {
        {"device without emulation", msg::kUseDevice, 9, {}, -1},
        {"unknown address", msg::kUseDevice, 99, {}, -1},
        {"device that cannot be acted on", msg::kUseDevice, 12, {}, -1},
        {"scripted failure", msg::kUseDevice, 10, {}, -2},
        {"used by another client", msg::kUseDevice, 11, {}, -6},
        {"password needed", msg::kUseDevice, 8, {}, -7},
        {"wrong password", msg::kDevicePassword, 8, text("0e61683637e2d6abafb2aae8a979f0ba"), -8},
        {"digest cut short", msg::kDevicePassword, 8, text("90ed2ecb2eff2718"), -8},
        {"uppercase digest", msg::kDevicePassword, 8, text(upper), -8},
        {"right digest and a clear prefix", msg::kDevicePassword, 8, text(digest + "user"), 1},
        {"used already by this client", msg::kUseDevice, 8, {}, -1},
        {"password for an open device binds it", msg::kDevicePassword, 7, text(digest), 1},
    };
    // The cases share one connection and run in order. Device 8 is bound by the right digest
    // before the "used already by this client" case, which depends on that.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(client.send(rawFrame(message(c.type, c.data, 0, c.address))));
        Frame ack;
        ASSERT_TRUE(client.readFrame(ack));
        EXPECT_EQ(ack.message[0], msg::kBindAck);
        EXPECT_EQ(get32(ack.message, 25), c.address);
        EXPECT_EQ(status(ack), c.status);
        if (c.status != 1) {
            EXPECT_EQ(ack.message.size(), 37u);
            continue;
        }
        EXPECT_GE(ack.message.size(), 65592u);
        Frame report;
        ASSERT_TRUE(client.readFrame(report));
        EXPECT_EQ(get32(report.message, 165), c.address);
        EXPECT_EQ(report.message[169], 3);
    }
    // With the scripted failure cleared, device 10, a storage device of 1 << 20 bytes, binds with
    // status 1.
    server.setBindFailure(10, std::nullopt);
    ASSERT_TRUE(client.send(rawFrame(message(msg::kUseDevice, {}, 0, 10))));
    Frame ack;
    ASSERT_TRUE(client.readFrame(ack));
    EXPECT_EQ(status(ack), 1) << "the scripted failure is lifted";
}

#ifndef QZCL_SIMSERVER_PROGRAM
#error "QZCL_SIMSERVER_PROGRAM names the program under test"
#endif

namespace {

// The program under test, on pipes; ended by closing its input, by pid.
class ProgramRun {
public:
    // The child reads commands from the in pipe as stdin and writes its lines to the out pipe as
    // stdout. O_CLOEXEC drops the original pipe descriptors at exec, but not the dup2 copies. The
    // program gets --name Piped and --len 300, and exits with 127 if execl fails. The parent
    // closes out[1], so reads on output_ end once the program exits.
    ProgramRun()
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execl(QZCL_SIMSERVER_PROGRAM, "qzcl-simserver", "--name", "Piped", "--len", "300",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_.reset(in[1]);
        output_.reset(out[0]);
    }

    // Closing input first lets the program end by itself. It gets 100 × 20 ms = 2 s before
    // SIGKILL. pid_ is -1 after exitedCleanly or a failed fork, so then nothing is waited for.
    ~ProgramRun()
    {
        input_.reset();
        if (pid_ <= 0)
            return;
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, &status_, WNOHANG) == pid_)
                return;
            std::this_thread::sleep_for(20ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }

    bool started() const { return pid_ > 0 && output_.valid(); }

    // An ASSERT in a void helper returns only from this function on failure; the test goes on.
    void command(const std::string& line)
    {
        std::string l = line + "\n";
        ASSERT_EQ(::write(input_.get(), l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }

    // The next output line that starts with prefix; empty after the time-out.
    std::string lineStartingWith(const std::string& prefix, std::chrono::milliseconds timeout = 3000ms)
    {
        // Complete lines in buffer_ are checked first. Lines without the prefix are dropped for
        // good, so successive searches must follow the program's output order. A partial line
        // stays buffered for the next call. Returns empty on time-out or end of output.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            size_t eol = buffer_.find('\n');
            while (eol != std::string::npos) {
                std::string line = buffer_.substr(0, eol);
                buffer_.erase(0, eol + 1);
                if (line.rfind(prefix, 0) == 0)
                    return line;
                eol = buffer_.find('\n');
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{output_.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return {};
            char chunk[4096];
            ssize_t r = ::read(output_.get(), chunk, sizeof chunk);
            if (r <= 0)
                return {};
            buffer_.append(chunk, static_cast<size_t>(r));
        }
    }

    // Closing input ends the program. This checks every 20 ms until timeout and is true only for
    // exit status 0. Setting pid_ to -1 keeps the destructor from waiting again.
    bool exitedCleanly(std::chrono::milliseconds timeout)
    {
        input_.reset();
        for (auto waited = 0ms; waited < timeout; waited += 20ms) {
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    SimFd input_;
    SimFd output_;
    std::string buffer_;
};

}  // namespace

// The program prints PORT with its port, CONNECTED and DISCONNECTED per connection, RECV per
// message, and OK or ERR per command. The login carries only 2 data bytes, yet the ack is 33 + 300
// bytes because of --len 300, with "Piped" and a terminator at 34.
TEST(SimServerProgramTest, ReportsPortMessagesAndCommandReplies)
{
    ProgramRun program;
    ASSERT_TRUE(program.started());
    std::string portLine = program.lineStartingWith("PORT ");
    ASSERT_FALSE(portLine.empty());
    TestClient client(static_cast<uint16_t>(std::stoi(portLine.substr(5))));
    ASSERT_TRUE(client.connected());
    EXPECT_FALSE(program.lineStartingWith("CONNECTED conn=1").empty());

    ASSERT_TRUE(client.send(rawFrame(message(msg::kLogin, Bytes{0xab, 0xcd}, 258, 3))));
    Frame ack;
    ASSERT_TRUE(client.readFrame(ack));
    EXPECT_EQ(ack.message.size(), 333u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&ack.message[34]), 6), std::string("Piped\0", 6));
    EXPECT_EQ(program.lineStartingWith("RECV "),
              "RECV type=0 handle=258 address=3 len=2 timeout=0 compressed=0 conn=1 data=abcd");

    program.command("device add 0x20 vid=0x0781");
    EXPECT_EQ(program.lineStartingWith("OK"), "OK");
    ASSERT_TRUE(client.send(rawFrame(message(msg::kClientReady))));
    Frame report;
    ASSERT_TRUE(client.readFrame(report));
    EXPECT_EQ(get32(report.message, 165), 0x20u);
    // Vendor 0x0781 goes low byte first, so byte 33 is 0x81.
    EXPECT_EQ(report.message[33], 0x81);

    program.command("frobnicate");
    EXPECT_EQ(program.lineStartingWith("ERR"), "ERR unknown command: frobnicate");
    // close ends the connection but not the program, which exits only when exitedCleanly closes
    // its input.
    program.command("close");
    EXPECT_TRUE(client.sawEnd());
    EXPECT_FALSE(program.lineStartingWith("DISCONNECTED conn=1").empty());
    EXPECT_TRUE(program.exitedCleanly(3000ms)) << "the end of its input ends the program";
}

// storage 2 makes a storage device with a nickname. bind-fail scripts -7 on the password device,
// which the program reports as REFUSED. ack sets the serial returned at login.
TEST(SimServerProgramTest, EmulatedDevicesAndTheirUseAreReported)
{
    ProgramRun program;
    ASSERT_TRUE(program.started());
    std::string portLine = program.lineStartingWith("PORT ");
    ASSERT_FALSE(portLine.empty());
    program.command("emulate 5 storage 2 nickname=Stick");
    EXPECT_EQ(program.lineStartingWith("OK"), "OK");
    program.command("emulate 6 password abc");
    EXPECT_EQ(program.lineStartingWith("OK"), "OK");
    program.command("bind-fail 6 -7");
    EXPECT_EQ(program.lineStartingWith("OK"), "OK");
    // A serial that a shell would run if the client handed it to one.
    program.command("ack serial=x;touch%20/tmp/pwned");
    EXPECT_EQ(program.lineStartingWith("OK"), "OK");

    TestClient client(static_cast<uint16_t>(std::stoi(portLine.substr(5))));
    // A login with no data at all is still answered with an ack.
    ASSERT_TRUE(client.send(rawFrame(message(msg::kLogin))));
    Frame ack;
    ASSERT_TRUE(client.readFrame(ack));
    // The serial comes back at 162 as the same text, with %20 turned into a space and the
    // semicolon kept.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&ack.message[162])), "x;touch /tmp/pwned");
    ASSERT_TRUE(client.send(rawFrame(message(msg::kClientReady))));
    Frame report;
    // Both emulated devices are reported after kClientReady, 5 before 6.
    for (uint32_t address : {5u, 6u}) {
        ASSERT_TRUE(client.readFrame(report));
        EXPECT_EQ(get32(report.message, 165), address);
    }

    ASSERT_TRUE(client.send(rawFrame(message(msg::kUseDevice, {}, 0, 6))));
    ASSERT_TRUE(client.readFrame(ack));
    // -7 travels as its 32-bit two's complement pattern, hence the cast.
    EXPECT_EQ(get32(ack.message, 33), static_cast<uint32_t>(-7));
    EXPECT_EQ(program.lineStartingWith("REFUSED"), "REFUSED address=6 conn=1 status=-7");

    ASSERT_TRUE(client.send(rawFrame(message(msg::kUseDevice, {}, 0, 5))));
    ASSERT_TRUE(client.readFrame(ack));
    EXPECT_EQ(get32(ack.message, 33), 1u);
    ASSERT_TRUE(client.readFrame(report));
    EXPECT_EQ(report.message[169], 3);
    // The nickname from the emulate command sits at 190, and the storage device reports class 8 at
    // 256.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&report.message[190])), "Stick");
    EXPECT_EQ(report.message[256], 8) << "mass-storage class";
    EXPECT_EQ(program.lineStartingWith("BOUND"), "BOUND address=5 conn=1");

    // kick with a 20 ms delay. UNBOUND is searched before OK, and lineStartingWith drops lines
    // that do not match. So the test passes only if the command's OK is printed after the unbind.
    program.command("kick 5 20");
    Frame unbind;
    ASSERT_TRUE(client.readFrame(unbind));
    EXPECT_EQ(unbind.message, message(msg::kUnbindAck, Bytes{2, 0, 0, 0}, 0, 5));
    ASSERT_TRUE(client.readFrame(report));
    EXPECT_EQ(report.message[169], 1);
    EXPECT_EQ(program.lineStartingWith("UNBOUND"), "UNBOUND address=5 conn=1 reason=kick");
    EXPECT_EQ(program.lineStartingWith("OK"), "OK");
    // Closing input ends the program with status 0, even with its devices still emulated.
    EXPECT_TRUE(program.exitedCleanly(3000ms));
}
