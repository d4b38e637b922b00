// The connection's send path over a scripted transport: callers write
// frames themselves when nothing is ahead of them, and leave the rest to the
// send thread; the stream must still hold every frame whole and in order,
// and a warmed-up path must not allocate.
#include "CountingNew.h"
#include "FakeApplication.h"
#include "ScriptedTransport.h"

#include "link/Connection.h"
#include "link/FrameCodec.h"
#include "link/LittleEndian.h"

#include <gtest/gtest.h>

#include <wx/app.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint8_t kTestType = 19;

// Hands what was written to the test when the connection deletes it, which
// is after every thread that writes has ended.
class KeptTransport : public ScriptedTransport {
public:
    KeptTransport(Application* app, std::string* keep) : ScriptedTransport(app), keep_(keep) {}
    ~KeptTransport() override { *keep_ = outgoing; }
    int send(const void* bytes, int length) override { return counted(ScriptedTransport::send(bytes, length)); }
    int trySend(const void* bytes, int length) override { return counted(ScriptedTransport::trySend(bytes, length)); }

    // Write calls that wrote something, by any thread.
    std::atomic<unsigned> writes{0};

private:
    int counted(int result)
    {
        if (result > 0)
            ++writes;
        return result;
    }
    std::string* keep_;
};

// Data: writer number, then its sequence number, then filler that LZ4
// shrinks or not by size.
MessagePtr tagged(uint32_t writer, uint32_t sequence, uint32_t length)
{
    MessagePtr m = allocMessage(kTestType, length);
    le::put32(m->data(), writer);
    le::put32(m->data() + 4, sequence);
    for (uint32_t i = 8; i < length; ++i)
        m->data()[i] = static_cast<uint8_t>(sequence % 3 == 0 ? i * 7 + sequence : 'a' + i % 5);
    return m;
}

class ConnectionSendPathTest : public testing::Test {
protected:
    void SetUp() override
    {
        // One ping at the start, then none while the test runs.
        app.setLong("/Transport/PingInterval", 255);
    }
    void startConnection(size_t chunk = SIZE_MAX, unsigned tryBlockEvery = 0)
    {
        written.clear();
        transport = new KeptTransport(&app, &written);
        transport->txChunk = chunk;
        transport->tryBlockEvery = tryBlockEvery;
        // Room for every test's stream, so that writing costs no allocation.
        transport->outgoing.reserve(16u << 20);
        // The connection owns it; the test keeps looking at it.
        connection = std::make_unique<Connection>(&app, &driver, std::unique_ptr<Transport>(transport), 1, "scripted");
        connection->startAccepted();
    }
    // Ends the connection; then `written` holds the whole stream.
    void finish()
    {
        connection.reset();
        wxTheApp->ProcessPendingEvents();
    }
    std::vector<MessagePtr> frames() const
    {
        std::vector<MessagePtr> out;
        GrowBuffer scratch;
        const auto* bytes = reinterpret_cast<const uint8_t*>(written.data());
        size_t at = 0;
        while (at < written.size()) {
            framecodec::DecodedFrame f = framecodec::decodeFrame(bytes + at, written.size() - at, scratch);
            EXPECT_EQ(f.error, framecodec::FrameError::None) << "at byte " << at;
            if (f.error != framecodec::FrameError::None)
                break;
            at += f.consumed;
            out.push_back(std::move(f.message));
        }
        return out;
    }

    FakeApplication app;
    DriverHolder driver{nullptr};
    std::string written;
    KeptTransport* transport = nullptr;
    std::unique_ptr<Connection> connection;
};

}  // namespace

TEST_F(ConnectionSendPathTest, FramesFromManyWritersStayWholeAndInOrderThroughPartialWrites)
{
    struct Case {
        const char* name;
        size_t chunk;            // bytes a write takes at most
        unsigned tryBlockEvery;  // every n-th write that may not wait cannot go
        uint32_t base;           // added to every message's length
    };
    const Case cases[] = {
        {"whole writes", SIZE_MAX, 0, 0},
        {"partial writes", 997, 0, 0},
        {"partial writes, some would wait", 997, 3, 0},
        {"every try would wait", 4096, 1, 0},
        // The send thread falls behind on LZ4, so callers compress their
        // own messages into spare frames too.
        {"large messages, partial writes", 4096, 0, 60000},
    };
    constexpr uint32_t kWriters = 3;
    constexpr uint32_t kEach = 150;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startConnection(c.chunk, c.tryBlockEvery);
        std::vector<std::thread> writers;
        for (uint32_t w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] {
                for (uint32_t n = 0; n < kEach; ++n)
                    connection->enqueueMsg(tagged(w, n, c.base + 8 + (n * 131 + w * 977) % 5000));
            });
        for (std::thread& t : writers)
            t.join();
        finish();

        std::map<uint32_t, uint32_t> next;
        for (const MessagePtr& m : frames()) {
            if (m->type() != kTestType)
                continue;
            const uint32_t w = le::get32(m->data());
            const uint32_t n = le::get32(m->data() + 4);
            ASSERT_LT(w, kWriters);
            ASSERT_EQ(n, next[w]) << "writer " << w;
            MessagePtr expected = tagged(w, n, m->dataLength());
            ASSERT_EQ(m->dataLength(), c.base + 8 + (n * 131 + w * 977) % 5000);
            ASSERT_EQ(0, std::memcmp(m->bytes(), expected->bytes(), expected->size()));
            ++next[w];
        }
        for (uint32_t w = 0; w < kWriters; ++w)
            EXPECT_EQ(next[w], kEach) << "writer " << w;
    }
}

TEST_F(ConnectionSendPathTest, WarmPathAllocatesNothingPerMessage)
{
    // Uncompressed messages, which the calling thread writes itself.
    app.setLong("/Transport/CompressionLimit", INT32_MAX);
    startConnection();
    // The login and the first ping went first (bounded wait).
    for (int i = 0; i < 500 && transport->writes.load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(transport->writes.load(), 2u);
    // Warm-up: the frame and compression buffers grow to the largest size.
    for (uint32_t n = 0; n < 4; ++n)
        connection->enqueueMsg(tagged(0, n, 65536));
    std::vector<MessagePtr> ready;
    for (uint32_t n = 0; n < 64; ++n)
        ready.push_back(tagged(0, 4 + n, n % 2 == 0 ? 65536 : 64));
    long allocations = 0;
    {
        CountingNew counter;
        for (MessagePtr& m : ready)
            connection->enqueueMsg(std::move(m));
        allocations = counter.calls();
    }
    finish();
    EXPECT_EQ(allocations, 0);
    size_t seen = 0;
    for (const MessagePtr& m : frames())
        seen += m->type() == kTestType;
    EXPECT_EQ(seen, 68u);
}
