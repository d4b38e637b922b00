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

namespace {

// Directory of the certificate and key files, given as a build-time macro.
const std::string kFixtures = QZCL_TLS_FIXTURES;

// Answers the password questions from a list, on the main thread.
class Answerer : public wxEvtHandler {
public:
    explicit Answerer(std::deque<wxString> answers) : answers_(std::move(answers))
    {
        // The handler is bound on the application object, so every ID_GET_PASSWORD thread event
        // posted there goes through this instance until the destructor unbinds it.
        wxTheApp->Bind(wxEVT_THREAD, &Answerer::handle, this, ID_GET_PASSWORD);
    }
    ~Answerer() override { wxTheApp->Unbind(wxEVT_THREAD, &Answerer::handle, this, ID_GET_PASSWORD); }
    int questions = 0;

private:
    void handle(wxThreadEvent& event)
    {
        GetPasswordPayload question;
        // Events without a payload or without a rendezvous are not counted and get no answer.
        if (!eventbus::takePayload(event, question) || !question.rendezvous)
            return;
        ++questions;
        wxString answer;
        // Once the list is used up, an empty answer is given.
        if (!answers_.empty()) {
            answer = answers_.front();
            answers_.pop_front();
        }
        // The answer goes back to the connecting thread that is waiting on this rendezvous.
        question.rendezvous->answer(answer);
    }
    std::deque<wxString> answers_;
};

// A copy of the encrypted key under a name of its own: remembered passwords
// are kept by path for the life of the process.
std::string keyCopy(const std::string& name)
{
    // The process id and the name make each test's key path distinct.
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
        // The server presents its own certificate and checks client certificates against the test
        // CA.
        options.tls.certificate = kFixtures + "/server.pem";
        options.tls.key = kFixtures + "/server.key";
        options.tls.clientCa = kFixtures + "/ca.pem";
        server = std::make_unique<simserver::SimServer>(options);
        // The observer can run on the server's threads while the test reads notes, hence the
        // mutex.
        server->setNoteObserver([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(notesMutex);
            notes += line + "\n";
        });
        ASSERT_TRUE(server->start());
        // The client trusts the same CA when it checks the server.
        app.set("/General/SSLCAFile", kFixtures + "/ca.pem");
    }
    void TearDown() override
    {
        server->stop();
        // Each key copy made by useKeyCopy is deleted here.
        for (const auto& path : copies)
            std::remove(path.c_str());
    }

    std::string useKeyCopy(const std::string& name)
    {
        copies.push_back(keyCopy(name));
        // The client will load this copy as its certificate and encrypted key.
        app.set("/General/SSLClientCert", copies.back());
        return copies.back();
    }

    // Connects on another thread while this one answers questions.
    wxString connect(TCPTransport& transport)
    {
        // Password questions arrive as events on this thread, so connect must run elsewhere while
        // this thread dispatches them.
        auto result = std::async(std::launch::async, [&] { return transport.connect(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Dispatches every 10 ms until connect finishes or 30 seconds pass. result.get still
        // blocks if connect has not finished by then.
        while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline)
            wxTheApp->ProcessPendingEvents();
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
        // Only exact matches of the whole log text are counted.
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
        TCPTransport first(-1, &app, "127.0.0.1", server->port(), true);
        EXPECT_EQ(connect(first), "");
        // Exactly one question is asked, answered with the first answer.
        EXPECT_EQ(answerer.questions, 1);
        ASSERT_TRUE(server->waitForConnections(1, std::chrono::seconds(5)));
        first.close();
        // Both close and freeSSL run before the transport leaves its scope.
        first.freeSSL();
    }
    TCPTransport second(-1, &app, "127.0.0.1", server->port(), true);
    EXPECT_EQ(connect(second), "");
    // The second connection asks no new question, so the password given the first time was reused.
    EXPECT_EQ(answerer.questions, 1);
    second.close();
    second.freeSSL();
    EXPECT_EQ(countOf(log.records(), "Password is required for Client Certificate " + path), 1u);
    // The server's note shows that the client presented the certificate belonging to the encrypted
    // key.
    EXPECT_NE(serverNotes().find("client=/CN=qzcl encrypted client"), std::string::npos) << serverNotes();
}

TEST_F(TlsClient, ThreeWrongPasswordsFailTheConnection)
{
    LogCapture log;
    const std::string path = useKeyCopy("wrong");
    // Three wrong answers end the attempt, so the fourth, correct one is never asked for.
    Answerer answerer({"no", "nope", "never", "s3cret"});
    TCPTransport transport(-1, &app, "127.0.0.1", server->port(), true);
    EXPECT_EQ(connect(transport), wxString("Error: Password incorrect for client certificate " + path));
    EXPECT_EQ(answerer.questions, 3);
    const auto records = log.records();
    EXPECT_EQ(countOf(records, "Password is required for Client Certificate " + path), 1u);
    // The "required" line is logged once, while each of the three refusals is logged.
    EXPECT_EQ(countOf(records, "Invalid password for Client Certificate " + path), 3u);
}

TEST_F(TlsClient, AnAnswerOfSixtyFourBytesCountsAsNone)
{
    LogCapture log;
    const std::string path = useKeyCopy("long");
    // A 64-byte answer is treated as no answer, so the question is asked again and the second
    // answer connects.
    Answerer answerer({wxString('x', 64), "s3cret"});
    TCPTransport transport(-1, &app, "127.0.0.1", server->port(), true);
    EXPECT_EQ(connect(transport), "");
    EXPECT_EQ(answerer.questions, 2);
    // Each of the two questions logs the "required" line, unlike the wrong-password case, where it
    // is logged only once.
    EXPECT_EQ(countOf(log.records(), "Password is required for Client Certificate " + path), 2u);
    transport.close();
    transport.freeSSL();
}
