// A Connection against the simulated server on loopback, with the test
// thread playing the main thread.
#include "BusRecorder.h"
#include "DeviceOrderRig.h"
#include "FakeApplication.h"
#include "LogCapture.h"
#include "TestSockets.h"

#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/EventIds.h"
#include "core/QualifiedAddressPayload.h"
#include "link/Connection.h"
#include "link/LoginCodec.h"
#include "link/MessageTypes.h"
#include "link/TCPTransport.h"

#include "SimMessageBuilder.h"
#include "SimServer.h"

#include <gtest/gtest.h>

#include <wx/utils.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

using namespace std::chrono_literals;
using simserver::SimServer;

namespace {

// Builds a string from exactly `width` bytes at `at` and cuts it at the first NUL; if there is
// none, find returns npos and substr keeps all `width` bytes. The caller must keep at + width
// within the data, since the constructor does no bounds check.
std::string fieldText(const std::vector<uint8_t>& data, size_t at, size_t width)
{
    std::string text(reinterpret_cast<const char*>(data.data() + at), width);
    return text.substr(0, text.find('\0'));
}

// One connection under test, numbered 1, to a fresh simulated server.
class ConnectionTest : public testing::Test {
protected:
    // The server must be listening before any test connects. A ping interval of 1 and a timeout of
    // 2 keep the ping and timeout tests within a few seconds, as the timing bounds further down
    // assume.
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        app.setLong("/Transport/PingInterval", 1);
        app.setLong("/Transport/PingTimeout", 2);
    }
    // The connection is destroyed before the server stops. Pending events are then dispatched so
    // that anything its threads posted is handled while the recorder and the fake application
    // still exist.
    void TearDown() override
    {
        connection.reset();
        server.stop();
        wxTheApp->ProcessPendingEvents();
    }

    void connectTo(uint16_t port)
    {
        auto transport = std::make_unique<TCPTransport>(-1, &app, "127.0.0.1", port, false);
        const wxString name = wxString::Format("127.0.0.1:%u", port);
        connection = std::make_unique<Connection>(&app, &driver, std::move(transport), 1, name);
        connection->startConnectThread();
    }
    void connect() { connectTo(server.port()); }

    // Lists the state of every ID_CONNECTION_CHANGED event recorded so far, in arrival order.
    std::vector<int> states() const
    {
        std::vector<int> out;
        for (const ConnectionEvent& e : bus.payloads<ConnectionEvent>(ID_CONNECTION_CHANGED))
            out.push_back(e.state);
        return out;
    }
    bool sawState(int state) const
    {
        auto s = states();
        return std::find(s.begin(), s.end(), state) != s.end();
    }
    // Waits for a message at the server while the bus keeps running.
    std::optional<SimServer::Received> serverGets(uint8_t type, std::chrono::milliseconds timeout = 3s)
    {
        std::optional<SimServer::Received> got;
        // The assignment inside the predicate keeps each zero-wait poll's result. The predicate is
        // true as soon as a message is present, and got stays empty if the timeout runs out.
        pumpUntil([&] { return (got = server.waitForMessage(type, 0ms)).has_value(); }, timeout);
        return got;
    }
    bool closeAndWait()
    {
        // The close request for connection 1 goes through the event bus like any other request.
        // The method returns false if no closed state appears within 5 seconds.
        eventbus::postInt(ID_CLOSE_CONNECTION, 1);
        return pumpUntil([&] { return sawState(Connection::kStateClosed); }, 5s);
    }

    FakeApplication app;
    DriverHolder driver{nullptr};
    SimServer server;
    BusRecorder bus{ID_CONNECTION_CHANGED, ID_DEVICE_CHANGED, ID_CLOSE_CONNECTION};
    std::unique_ptr<Connection> connection;
};

}  // namespace

TEST_F(ConnectionTest, LogsInThenSendsReadyAndPingsAndClosesOnRequest)
{
    connect();
    auto login = serverGets(MSG_LOGIN);
    ASSERT_TRUE(login);
    // The login data is two 64-byte text fields: user at 0, host at 64. Each is compared after
    // cutting to 63 characters, which leaves a byte for the NUL that fieldText stops at.
    EXPECT_EQ(login->message.data.size(), 128u);
    // The expected user comes from the same login codec, fed SUDO_USER (or an empty string when it
    // is unset), the login name and the user id.
    const char* sudo = std::getenv("SUDO_USER");
    const wxString user = logincodec::loginUserName(false, sudo ? wxString(sudo) : wxString(), wxGetUserName(),
                                                    wxGetUserId());
    EXPECT_EQ(fieldText(login->message.data, 0, 64), std::string(user.mb_str()).substr(0, 63));
    EXPECT_EQ(fieldText(login->message.data, 64, 64), std::string(wxGetFullHostName().mb_str()).substr(0, 63));

    ASSERT_TRUE(serverGets(MSG_CLIENT_READY));
    // Pings go on after the login, one a second.
    auto before = server.received().size();
    // Only pings after index `before` are counted, so earlier ones don't satisfy the check. Two
    // within 4 seconds fits one a second with slack.
    ASSERT_TRUE(pumpUntil(
        [&] {
            auto all = server.received();
            return std::count_if(all.begin() + static_cast<long>(before), all.end(),
                                 [](const SimServer::Received& r) { return r.message.type == MSG_PING; }) >= 2;
        },
        4s));

    // The expected sequence is connecting, started, then 3. Every field of that last event must
    // come from the simulated server's login ack or the connection's own id and address.
    EXPECT_EQ(states(), (std::vector<int>{Connection::kStateConnecting, Connection::kStateStarted, 3}));
    const ConnectionEvent loggedIn = bus.payloads<ConnectionEvent>(ID_CONNECTION_CHANGED).back();
    EXPECT_EQ(loggedIn.serverName, "SimServer");
    EXPECT_EQ(loggedIn.serverSerial, "SIM-0001");
    EXPECT_EQ(loggedIn.hostname, "simhost");
    EXPECT_EQ(loggedIn.interfaceName, "lo");
    EXPECT_EQ(loggedIn.host, "127.0.0.1");
    EXPECT_EQ(loggedIn.port, server.port());
    EXPECT_EQ(loggedIn.connectionId, 1);
    EXPECT_EQ(loggedIn.serverMajor, 3);
    EXPECT_EQ(loggedIn.serverMinor, 9);
    EXPECT_EQ(loggedIn.serverRevision, 1);
    EXPECT_EQ(loggedIn.uuid, server.loginAck().connectionUUID);
    EXPECT_NE(loggedIn.connectedTime, 0);

    ASSERT_TRUE(closeAndWait());
    // A requested close must leave the error flag clear, unlike the failed-connect test below.
    EXPECT_FALSE(bus.payloads<ConnectionEvent>(ID_CONNECTION_CHANGED).back().error);
    EXPECT_TRUE(server.waitForDisconnections(1, 3s));
    connection.reset();
    // The handler's ids went with it: nothing may reach a deleted handler.
    eventbus::postPayload(ID_PERFORM_USE_DEVICE, DeviceOrderRig::order(1, 1));
    // Dispatching is what exercises the removed bindings; the post alone does nothing until events
    // are processed.
    wxTheApp->ProcessPendingEvents();
}

TEST_F(ConnectionTest, TimeRequestIsAnsweredWithUtcSeconds)
{
    connect();
    ASSERT_TRUE(serverGets(MSG_CLIENT_READY));
    // std::time truncates to whole seconds, so taking readings before the request and after the
    // answer makes the inclusive range [before, after] hold.
    const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
    ASSERT_TRUE(server.sendTimeRequest());
    auto answer = serverGets(MSG_TIME_ANSWER);
    const uint32_t after = static_cast<uint32_t>(std::time(nullptr));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->message.data.size(), 4u);
    const auto& d = answer->message.data;
    // The bytes are little-endian, with d[0] least significant. The top byte is widened to
    // uint32_t before shifting by 24 so the shift stays unsigned. For example, bytes 2A 00 00 00
    // give 42.
    const uint32_t seconds = d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<uint32_t>(d[3]) << 24);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

// Pairs a protocol version placed in the login ack with whether the connection is expected to make
// its message handler.
struct VersionCase {
    const char* name;
    uint8_t protocol;
    bool handlerMade;
};

class ProtocolVersion : public ConnectionTest, public testing::WithParamInterface<VersionCase> {};

TEST_P(ProtocolVersion, DecidesWhetherServerMessagesAreHandled)
{
    const VersionCase& c = GetParam();
    // The ack is copied, changed and stored before connecting, so the connection's first ack
    // already carries this version.
    auto ack = server.loginAck();
    ack.protocolVersion = c.protocol;
    server.setLoginAck(ack);
    simserver::SimDevice device;
    device.address = 7;
    server.addDevice(device);
    LogCapture log;

    connect();
    // State 3 is reached for both versions; only the ready message and what follows it differ.
    ASSERT_TRUE(pumpUntil([&] { return sawState(3); }, 3s));
    EXPECT_EQ(serverGets(MSG_CLIENT_READY, 1500ms).has_value(), c.handlerMade);
    // Without the ready message the server reports nothing by itself.
    server.sendDeviceChanged(device);
    // The result is ignored because in the refused case no device event is expected, so the wait
    // simply runs out.
    pumpUntil([&] { return bus.count(ID_DEVICE_CHANGED) != 0; }, 1500ms);

    std::vector<std::string> errors;
    for (const auto& r : log.records())
        if (r.level == wxLOG_Error)
            errors.push_back(r.text);
    if (c.handlerMade) {
        EXPECT_TRUE(errors.empty());
        auto devices = bus.payloads<DeviceEvent>(ID_DEVICE_CHANGED);
        ASSERT_FALSE(devices.empty());
        EXPECT_EQ(devices[0].address, 7u);
        EXPECT_EQ(devices[0].connectionId, 1);
        EXPECT_EQ(devices[0].serverSerial, "SIM-0001");
        EXPECT_EQ(devices[0].serverInterfaceName, "lo");
    } else {
        // Exactly one error must be logged. rfind with position 0 returns 0 only when the text
        // starts with the expected message, so this is a prefix test.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind("Protocol version 7 is not handled. You need to upgrade your client AND server.", 0),
                  0u)
            << errors[0];
        EXPECT_EQ(bus.count(ID_DEVICE_CHANGED), 0u);
        EXPECT_FALSE(server.waitForMessage(MSG_CLIENT_READY, 0ms));
        // Without a handler the server name stays empty even though the state is 3.
        EXPECT_EQ(connection->serverName(), "");
    }
    // Pings go on either way.
    EXPECT_TRUE(serverGets(MSG_PING));
    EXPECT_EQ(connection->state(), 3);
}

// The name generator makes instance names such as ProtocolVersion/Version8 from each case's name.
INSTANTIATE_TEST_SUITE_P(Login, ProtocolVersion,
                         testing::Values(VersionCase{"Version8", 8, true}, VersionCase{"Version7", 7, false}),
                         [](const testing::TestParamInfo<VersionCase>& info) { return info.param.name; });

TEST_F(ConnectionTest, LoginAckShorterThanItsFixedPartIsRefused)
{
    auto ack = server.loginAck();
    // The ack's stated length is lowered below what the connection accepts. The expected error
    // reports 219 bytes as the connection counts them, not the 186 set here.
    ack.dataLength = 186;
    server.setLoginAck(ack);
    LogCapture log;
    connect();
    ASSERT_TRUE(pumpUntil([&] { return sawState(Connection::kStateClosed); }, 3s));
    std::vector<std::string> errors;
    for (const auto& r : log.records())
        if (r.level == wxLOG_Error)
            errors.push_back(r.text);
    EXPECT_EQ(errors, std::vector<std::string>{"Connection 1: login acknowledgement of 219 bytes is too short, closing"});
    EXPECT_FALSE(sawState(3));
    EXPECT_FALSE(server.waitForMessage(MSG_CLIENT_READY, 0ms));
    // When no ack was accepted, serverSerial still reports the connection's name.
    EXPECT_EQ(connection->serverSerial(), wxString::Format("127.0.0.1:%u", server.port()));
}

TEST_F(ConnectionTest, SilentServerIsClosedByThePingTimeout)
{
    server.setSilent(true);
    LogCapture log;
    connect();
    ASSERT_TRUE(pumpUntil([&] { return sawState(Connection::kStateStarted); }, 3s));
    const auto started = std::chrono::steady_clock::now();
    // PingTimeout 2 + PingInterval 1, and up to a second of whole-second rounding.
    ASSERT_TRUE(pumpUntil([&] { return sawState(Connection::kStateClosed); }, 5s));
    // 2 s timeout + 1 s interval + up to 1 s rounding, plus 0.5 s of slack, gives 4500 ms.
    EXPECT_LE(std::chrono::steady_clock::now() - started, 4500ms);
    EXPECT_TRUE(log.contains("Server ping timeout, shutting down connection 1..."));
    // The timeout closes through one ID_CLOSE_CONNECTION request carrying id 1, the same request a
    // caller would post.
    EXPECT_EQ(bus.of(ID_CLOSE_CONNECTION).size(), 1u);
    EXPECT_EQ(bus.of(ID_CLOSE_CONNECTION)[0]->GetInt(), 1);
}

// inject returns false when the server could not apply the fault, which stops the test at its
// ASSERT.
struct FaultCase {
    const char* name;
    std::function<bool(SimServer&)> inject;
    std::string logged;  // start of a log line that says why
};

class ServerFault : public ConnectionTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(ServerFault, EndsTheConnectionWithoutCrashing)
{
    const FaultCase& c = GetParam();
    LogCapture log;
    connect();
    ASSERT_TRUE(serverGets(MSG_CLIENT_READY));
    ASSERT_TRUE(c.inject(server));
    // Six seconds is longer than the ping timeout, so it is the absent timeout log line below that
    // shows the close came from the receive side.
    ASSERT_TRUE(pumpUntil([&] { return sawState(Connection::kStateClosed); }, 6s));
    auto texts = log.texts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [&](const std::string& t) { return t.rfind(c.logged, 0) == 0; }))
        << c.logged;
    // Closed as the receive ended, not left to the ping timeout.
    EXPECT_FALSE(log.contains("Server ping timeout, shutting down connection 1..."));
    ASSERT_EQ(bus.of(ID_CLOSE_CONNECTION).size(), 1u);
    EXPECT_EQ(bus.of(ID_CLOSE_CONNECTION)[0]->GetInt(), 1);
}

// An orderly close and a reset must produce different log lines. Oversize frames, compressed or
// not, must both be reported as stream corruption.
INSTANTIATE_TEST_SUITE_P(
    Faults, ServerFault,
    testing::Values(
        FaultCase{"OrderlyClose", [](SimServer& s) { s.closeConnection(); return true; },
                  "Connection 1 remotely disconnected gracefully (rx)"},
        FaultCase{"Reset", [](SimServer& s) { s.closeConnection(true); return true; },
                  "Connection 1 remotely disconnected abruptly (rx)"},
        FaultCase{"OversizeFrame", [](SimServer& s) { return s.sendOversizeFrame(); }, "Data stream corruption"},
        FaultCase{"OversizeCompressedFrame", [](SimServer& s) { return s.sendOversizeFrame(true); },
                  "Data stream corruption"},
        FaultCase{"CorruptLz4", [](SimServer& s) { return s.sendCorruptLz4Frame(); }, "Message decompression error"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST_F(ConnectionTest, FailedConnectIsClosedThreeSecondsLaterWithError)
{
    // Binding to port 0 lets the system choose a free port. The probe socket never listens and
    // closes at the end of the scope, so nothing is listening on that port when the connection
    // tries it.
    uint16_t unusedPort;
    {
        TestFd probe(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in any = ipv4("127.0.0.1", 0);
        ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        unusedPort = localPort(probe.get());
    }
    LogCapture log;
    connectTo(unusedPort);
    ASSERT_TRUE(pumpUntil([&] { return sawState(Connection::kStateConnecting); }, 3s));
    const auto connecting = std::chrono::steady_clock::now();
    ASSERT_TRUE(pumpUntil([&] { return sawState(Connection::kStateClosed); }, 6s));
    // The close must come at least 2.5 s after connecting, with only those two states seen and the
    // error flag set.
    EXPECT_GE(std::chrono::steady_clock::now() - connecting, 2500ms);
    EXPECT_EQ(states(), (std::vector<int>{Connection::kStateConnecting, Connection::kStateClosed}));
    EXPECT_TRUE(bus.payloads<ConnectionEvent>(ID_CONNECTION_CHANGED).back().error);
    EXPECT_TRUE(log.contains(std::string(wxString::Format("Could not connect to 127.0.0.1:%u", unusedPort).mb_str())));
}

TEST_F(ConnectionTest, CloseWhileTheHandlerIsAwaitedMakesNoHandler)
{
    connect();
    // Let the login ack arrive while this (main) thread dispatches nothing:
    // the receive thread then waits for its handler.
    ASSERT_TRUE(server.waitForMessage(MSG_LOGIN, 3s));
    std::this_thread::sleep_for(300ms);
    // The close is handled before the pending hand-over request.
    wxThreadEvent close(wxEVT_THREAD, ID_CLOSE_CONNECTION);
    close.SetInt(1);
    // ProcessEvent handles the close right away, ahead of the hand-over request still queued,
    // rather than posting it behind that request.
    wxTheApp->ProcessEvent(close);
    ASSERT_TRUE(pumpUntil([&] { return sawState(Connection::kStateClosed); }, 5s));
    EXPECT_FALSE(server.waitForMessage(MSG_CLIENT_READY, 0ms));
    connection.reset();
    // Once the connection is deleted, dispatching a use-device order must reach nothing of it.
    eventbus::postPayload(ID_PERFORM_USE_DEVICE, DeviceOrderRig::order(0, 1));
    wxTheApp->ProcessPendingEvents();
}

TEST_F(ConnectionTest, CloseRequestsForOtherConnectionsAreIgnoredAndRepeatsDoNothing)
{
    connect();
    ASSERT_TRUE(serverGets(MSG_CLIENT_READY));
    // Id 2 belongs to no connection here, so after 300 ms the state must still be 3. Id -1 is sent
    // next and must be ignored as well, before id 1 closes the connection.
    eventbus::postInt(ID_CLOSE_CONNECTION, 2);
    pumpFor(300ms);
    EXPECT_EQ(connection->state(), 3);
    eventbus::postInt(ID_CLOSE_CONNECTION, -1);
    eventbus::postInt(ID_CLOSE_CONNECTION, 1);
    ASSERT_TRUE(pumpUntil([&] { return sawState(Connection::kStateClosed); }, 5s));
    // The extra pumping gives a second closed event time to show up if a repeated request produced
    // one.
    pumpFor(200ms);
    const auto all = states();
    EXPECT_EQ(std::count(all.begin(), all.end(), Connection::kStateClosed), 1);
}

