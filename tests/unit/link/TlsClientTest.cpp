// The TLS client in the process: key passwords asked through the
// application's event, against the simulated server's TLS role.
#include "FakeApplication.h"
#include "LogCapture.h"
#include "SimServer.h"

#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/GetPasswordPayload.h"
#include "link/TCPTransport.h"

#include <gtest/gtest.h>

#include <wx/app.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <atomic>
#include <functional>
#include <algorithm>

namespace {

// Directory given at build time. The CA, the server certificate and key, and the encrypted client
// key are all read from under it.
const std::string kFixtures = QZCL_TLS_FIXTURES;

// Answers the password questions from a list, on the main thread.
class Answerer : public wxEvtHandler {
public:
    // Binding on the application object means the handler runs only when the main thread processes
    // pending events, which the fixture's connect() does while it waits.
    explicit Answerer(std::deque<wxString> answers) : answers_(std::move(answers))
    {
        wxTheApp->Bind(wxEVT_THREAD, &Answerer::handle, this, ID_GET_PASSWORD);
    }
    // Unbinds so that a question arriving after the Answerer is gone does not reach a destroyed
    // handler.
    ~Answerer() override { wxTheApp->Unbind(wxEVT_THREAD, &Answerer::handle, this, ID_GET_PASSWORD); }
    // Counts each question that carried a rendezvous, including those answered after the list ran
    // out.
    int questions = 0;

private:
    void handle(wxThreadEvent& event)
    {
        GetPasswordPayload question;
        // Events whose payload cannot be taken, or that carry no rendezvous, are ignored and not
        // counted.
        if (!eventbus::takePayload(event, question) || !question.rendezvous)
            return;
        ++questions;
        // Once the list is used up, each further question gets an empty string.
        wxString answer;
        if (!answers_.empty()) {
            answer = answers_.front();
            answers_.pop_front();
        }
        question.rendezvous->answer(answer);
    }
    std::deque<wxString> answers_;
};

// A copy of the encrypted key under a name of its own: remembered passwords
// are kept by path for the life of the process.
std::string keyCopy(const std::string& name)
{
    // The process id and the name keep each copy's path apart from every other copy. trunc
    // overwrites any file already at that path.
    const std::string path = "/tmp/qzcl-tls-" + std::to_string(::getpid()) + "-" + name + ".pem";
    std::ifstream in(kFixtures + "/client-encrypted.pem", std::ios::binary);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return path;
}

class TlsClient : public testing::Test {
protected:
    void SetUp() override
    {
        simserver::SimServer::Options options;
        options.tls.certificate = kFixtures + "/server.pem";
        options.tls.key = kFixtures + "/server.key";
        // The server is given the CA for client certificates. The first test checks through the
        // server's notes that the client's certificate reached it.
        options.tls.clientCa = kFixtures + "/ca.pem";
        server = std::make_unique<simserver::SimServer>(options);
        // notes is shared with serverNotes(), which reads it from the test thread, so both sides
        // take notesMutex.
        server->setNoteObserver([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(notesMutex);
            notes += line + "\n";
        });
        ASSERT_TRUE(server->start());
        app.set("/General/SSLCAFile", kFixtures + "/ca.pem");
    }
    void TearDown() override
    {
        server->stop();
        // Each key copy made through useKeyCopy is deleted, whether the test passed or failed.
        for (const auto& path : copies)
            std::remove(path.c_str());
    }

    std::string useKeyCopy(const std::string& name)
    {
        copies.push_back(keyCopy(name));
        // The setting points at the copy, and the returned path is the one the expected log lines
        // name.
        app.set("/General/SSLClientCert", copies.back());
        return copies.back();
    }

    // Connects on another thread while this one answers questions.
    wxString connect(TCPTransport& transport)
    {
        // Password events reach the Answerer only when this thread processes them. So connect runs
        // on another thread while this loop pumps events every 10 ms.
        auto result = std::async(std::launch::async, [&] { return transport.connect(); });
        // After the 30 s deadline the loop stops pumping, but get() below still waits for connect
        // to return.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline)
            wxTheApp->ProcessPendingEvents();
        // An empty string from connect means success, as the tests expect.
        return result.get();
    }

    std::string serverNotes()
    {
        std::lock_guard<std::mutex> lock(notesMutex);
        return notes;
    }

    static size_t countOf(const std::vector<LogCapture::Record>& records, const std::string& text)
    {
        size_t n = 0;
        for (const auto& r : records)
            n += r.text == text;
        return n;
    }

    FakeApplication app;
    std::unique_ptr<simserver::SimServer> server;
    std::vector<std::string> copies;
    std::mutex notesMutex;
    std::string notes;
};

}  // namespace

TEST_F(TlsClient, RightPasswordConnectsAndIsRememberedForTheNextConnection)
{
    LogCapture log;
    const std::string path = useKeyCopy("right");
    Answerer answerer({"s3cret"});
    {
        // The first transport is closed, freed and destroyed inside this scope before the second
        // one is made.
        TCPTransport first(-1, &app, "127.0.0.1", server->port(), true);
        EXPECT_EQ(connect(first), "");
        EXPECT_EQ(answerer.questions, 1);
        ASSERT_TRUE(server->waitForConnections(1, std::chrono::seconds(5)));
        first.close();
        first.freeSSL();
    }
    TCPTransport second(-1, &app, "127.0.0.1", server->port(), true);
    EXPECT_EQ(connect(second), "");
    // Still one question: the second connection with the same key path takes the remembered
    // password without asking.
    EXPECT_EQ(answerer.questions, 1);
    second.close();
    second.freeSSL();
    EXPECT_EQ(countOf(log.records(), "Password is required for Client Certificate " + path), 1u);
    // The server's note names the client certificate's subject, which shows the encrypted key was
    // loaded and presented.
    EXPECT_NE(serverNotes().find("client=/CN=qzcl encrypted client"), std::string::npos) << serverNotes();
}

TEST_F(TlsClient, ThreeWrongPasswordsFailTheConnection)
{
    LogCapture log;
    const std::string path = useKeyCopy("wrong");
    // The fourth answer, the right one, is never asked for, because three wrong answers end the
    // attempt.
    Answerer answerer({"no", "nope", "never", "s3cret"});
    TCPTransport transport(-1, &app, "127.0.0.1", server->port(), true);
    EXPECT_EQ(connect(transport), wxString("Error: Password incorrect for client certificate " + path));
    EXPECT_EQ(answerer.questions, 3);
    const auto records = log.records();
    EXPECT_EQ(countOf(records, "Password is required for Client Certificate " + path), 1u);
    // The requirement line appears once, and there is one invalid-password line for each of the
    // three wrong answers.
    EXPECT_EQ(countOf(records, "Invalid password for Client Certificate " + path), 3u);
}

TEST_F(TlsClient, AnAnswerOfSixtyFourBytesCountsAsNone)
{
    LogCapture log;
    const std::string path = useKeyCopy("long");
    // A 64-character answer is treated as no answer. It brings a second question, and the
    // requirement line is logged a second time.
    Answerer answerer({wxString('x', 64), "s3cret"});
    TCPTransport transport(-1, &app, "127.0.0.1", server->port(), true);
    EXPECT_EQ(connect(transport), "");
    EXPECT_EQ(answerer.questions, 2);
    EXPECT_EQ(countOf(log.records(), "Password is required for Client Certificate " + path), 2u);
    transport.close();
    transport.freeSSL();
}

namespace {

constexpr uint8_t kBulkType = 200;   // a type the server only records
// 1 << 20 = 1048576 bytes, so each message carries one MiB.
constexpr uint32_t kChunk = 1 << 20;
constexpr int kChunks = 64;          // 64 MiB each way

std::vector<uint8_t> chunkBytes(int index, uint32_t salt)
{
    std::vector<uint8_t> bytes(kChunk);
    // Seeds a xorshift sequence from the chunk index and a salt so that both ends can regenerate
    // the expected bytes. Salt 1 marks client-to-server chunks and salt 2 server-to-client chunks.
    uint32_t x = static_cast<uint32_t>(index) * 2654435761u + salt;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

// Both directions at once over one TLS session: a send thread and a receive
// thread on the client, the server reading and sending as well.
struct Traffic {
    explicit Traffic(TCPTransport& t) : transport(t) {}
    TCPTransport& transport;
    // Written by the two client threads and read by the test after join().
    std::atomic<int> sent{0};
    std::atomic<int> receivedIntact{0};
    std::atomic<int> receivedBroken{0};
    std::thread sender;
    std::thread receiver;

    void start(int chunks)
    {
        sender = std::thread([this, chunks] {
            // One frame buffer is reused for every send on this thread.
            GrowBuffer frame;
            for (int i = 0; i < chunks; ++i) {
                const std::vector<uint8_t> bytes = chunkBytes(i, 1);
                MessagePtr m = allocMessage(kBulkType, kChunk);
                std::copy(bytes.begin(), bytes.end(), m->data());
                // The first failed send ends the thread, so sent counts only the messages handed
                // over, in order.
                if (!transport.sendMsg(std::move(m), frame))
                    return;
                ++sent;
            }
        });
        receiver = std::thread([this, chunks] {
            for (int i = 0; i < chunks; ++i) {
                MessagePtr m = transport.readMsg();
                // A null message means the stream ended or failed, and the thread stops there.
                if (!m)
                    return;
                const std::vector<uint8_t> expected = chunkBytes(i, 2);
                // A message is intact only if it is the full 1 MiB and matches chunk i with salt
                // 2. Loss, reordering and truncation therefore each count as broken.
                const bool intact = m->dataLength() == kChunk && std::equal(expected.begin(), expected.end(), m->data());
                ++(intact ? receivedIntact : receivedBroken);
            }
        });
    }
    // Must run before the Traffic object is destroyed, because destroying a joinable std::thread
    // terminates the program.
    void join()
    {
        sender.join();
        receiver.join();
    }
};

void serverSends(simserver::SimServer& server, int chunks, const std::function<void(int)>& between = nullptr)
{
    for (int i = 0; i < chunks; ++i) {
        // between runs before chunk i is sent, which lets a test act at a chosen point in the
        // server's stream.
        if (between)
            between(i);
        simserver::SimMessage m(kBulkType);
        m.data = chunkBytes(i, 2);
        if (!server.sendMessage(m))
            return;
    }
}

}  // namespace

TEST_F(TlsClient, SixtyFourMiBEachWayAtOnceArriveIntact)
{
    TCPTransport transport(-1, &app, "127.0.0.1", server->port(), true);
    ASSERT_EQ(connect(transport), "");
    ASSERT_TRUE(server->waitForConnections(1, std::chrono::seconds(5)));
    Traffic traffic(transport);
    traffic.start(kChunks);
    // The server sends from this thread while the client's two threads run, so traffic flows both
    // ways at once.
    serverSends(*server, kChunks);
    traffic.join();
    EXPECT_EQ(traffic.sent, kChunks);
    EXPECT_EQ(traffic.receivedIntact, kChunks);
    EXPECT_EQ(traffic.receivedBroken, 0);
    int intact = 0;
    for (int i = 0; i < kChunks; ++i) {
        // The server's received messages are checked in order against the client's salt-1 chunks.
        // A wait that times out yields nothing and counts as not intact.
        auto m = server->waitForMessage(kBulkType, std::chrono::seconds(10));
        intact += m && m->message.data == chunkBytes(i, 1);
    }
    EXPECT_EQ(intact, kChunks);
    EXPECT_TRUE(server->errors().empty());
    transport.close();
    transport.freeSSL();
}

TEST_F(TlsClient, RenegotiationRequestInMidTrafficCorruptsNothingAndHangsNothing)
{
    LogCapture log;
    TCPTransport transport(-1, &app, "127.0.0.1", server->port(), true);
    ASSERT_EQ(connect(transport), "");
    ASSERT_TRUE(server->waitForConnections(1, std::chrono::seconds(5)));
    Traffic traffic(transport);
    traffic.start(16);
    // The client refuses the new handshake with an alert from its read path
    // while its send path writes records; the server may end the session.
    serverSends(*server, 16, [&](int i) {
        // The renegotiation request comes after four chunks, while the client is still both
        // sending and receiving.
        if (i == 4)
            server->renegotiate();
    });
    // Whatever the server decided, closing ends both threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto closing = std::chrono::steady_clock::now();
    transport.close();
    traffic.join();
    // close() must end both blocked client threads within 3 s, whatever state the session is in.
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(3));
    EXPECT_EQ(traffic.receivedBroken, 0);
    // Records never interleave: the server saw whole frames or a clean end.
    for (const auto& error : server->errors())
        EXPECT_EQ(error.find("corrupt"), std::string::npos) << error;
    transport.freeSSL();
}

TEST_F(TlsClient, CloseDuringTrafficEndsBothThreadsAndPeerInfoIsEmptyAfterFree)
{
    TCPTransport transport(-1, &app, "127.0.0.1", server->port(), true);
    ASSERT_EQ(connect(transport), "");
    ASSERT_TRUE(server->waitForConnections(1, std::chrono::seconds(5)));
    // Peer info is readable once connected and names the server certificate's subject.
    EXPECT_NE(transport.getPeerCertificateInfo().find("subject name      : CN=tls-server.invalid"), std::string::npos);
    Traffic traffic(transport);
    traffic.start(kChunks);
    std::atomic<bool> stopInfo{false};
    // Peer info asked for all the while, as a control request may during a close.
    std::thread asker([&] {
        while (!stopInfo)
            (void)transport.getPeerCertificateInfo();
    });
    // The server feeds 8 MiB on its own thread, so close() comes while data is still arriving.
    std::thread feeder([&] { serverSends(*server, 8); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto closing = std::chrono::steady_clock::now();
    transport.close();
    traffic.join();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(3));
    // freeSSL runs while the asker is still calling getPeerCertificateInfo; the asker is stopped
    // only afterwards.
    transport.freeSSL();
    stopInfo = true;
    asker.join();
    // Closing the server's side before joining the feeder lets any send it still has under way
    // come to an end.
    server->closeConnection();
    feeder.join();
    EXPECT_EQ(transport.getPeerCertificateInfo(), "");
}
