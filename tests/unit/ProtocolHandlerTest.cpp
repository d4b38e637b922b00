// The protocol handler: dispatch of server messages by type, its request
// handlers' tests and pass-on rules, and the mass-storage set.
#include "BusRecorder.h"
#include "FakeApplication.h"
#include "LogCapture.h"

#include "core/AddressConnIdStringPayload.h"
#include "core/BindAckEvent.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/EventIds.h"
#include "core/IgnoreDevicePayload.h"
#include "core/MessageBoxEvent.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RenameServerPayload.h"
#include "core/StringPayload.h"
#include "link/Connection.h"
#include "link/MessageTypes.h"
#include "link/ProtocolHandler.h"
#include "link/TCPTransport.h"

#include "SimServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using simserver::SimMessage;
using simserver::SimServer;

namespace {

// Encodes least significant byte first. For example, le32(-6) becomes 0xFFFFFFFA, stored as FA FF
// FF FF.
std::vector<uint8_t> le32(int32_t v)
{
    std::vector<uint8_t> b(4);
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
    return b;
}

// The trailing zero byte ends the string the handler reads from the message data.
std::vector<uint8_t> text(const std::string& s)
{
    std::vector<uint8_t> b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

SimMessage message(uint8_t type, uint32_t address = 0, std::vector<uint8_t> data = {})
{
    SimMessage m(type, address);
    m.data = std::move(data);
    return m;
}

// Logged-in connections, numbered from 1, each to a server of its own.
class LiveConnections : public testing::Test {
protected:
    // This setting is stored before any connection is made.
    void SetUp() override { app.setLong("/Transport/PingInterval", 1); }
    void TearDown() override
    {
        // The connections are destroyed first, then the events still queued are dispatched, so
        // none carry over into the next test.
        connections.clear();
        wxTheApp->ProcessPendingEvents();
    }
    // One after the other, so the last one's handler is the newest.
    void open(size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            ASSERT_TRUE(servers[i].start());
            // Each transport connects to its own server on the loopback address and the port that
            // server picked.
            auto* transport = new TCPTransport(-1, &app, "127.0.0.1", servers[i].port(), false);
            // Connection ids are i + 1, so 1 and 2, and the names are s0 and s1.
            connections.push_back(std::make_unique<Connection>(&app, &driver, transport, static_cast<uint16_t>(i + 1),
                                                               wxString::Format("s%zu", i)));
            connections.back()->startConnectThread();
            // pumpUntil keeps dispatching events, polling with zero-wait checks, until the server
            // has received the client's ready message or 3 seconds pass.
            ASSERT_TRUE(pumpUntil([&] { return servers[i].waitForMessage(MSG_CLIENT_READY, 0ms).has_value(); }, 3s));
        }
    }
    // Types of the requests a server received, without keep-alive and login.
    std::vector<int> requests(SimServer& server)
    {
        std::vector<int> out;
        // Keep-alive, login, ready and time-answer traffic is dropped, so only requests caused by
        // the test remain, in arrival order.
        for (const auto& r : server.received())
            if (r.message.type != MSG_PING && r.message.type != MSG_LOGIN && r.message.type != MSG_CLIENT_READY &&
                r.message.type != MSG_TIME_ANSWER)
                out.push_back(r.message.type);
        return out;
    }
    // Posts, dispatches, then waits for the sentinel request to arrive.
    void settle(size_t serverCount)
    {
        // Dispatches the events the test posted, so their requests go out before the sentinel is
        // posted.
        wxTheApp->ProcessPendingEvents();
        for (size_t i = 0; i < serverCount; ++i) {
            QualifiedAddressPayload sentinel;
            sentinel.connectionId = static_cast<uint16_t>(i + 1);
            // Address 999 marks the sentinel, and MSG_CLAIM_PORT is therefore always the last
            // entry in the expected request lists.
            sentinel.address = 999;
            eventbus::postPayload(ID_CLAIM_PORT, sentinel);
        }
        wxTheApp->ProcessPendingEvents();
        for (size_t i = 0; i < serverCount; ++i)
            ASSERT_TRUE(pumpUntil([&] { return servers[i].waitForMessage(MSG_CLAIM_PORT, 0ms).has_value(); }, 3s));
    }

    FakeApplication app;
    // Connections and handlers receive the address of this pointer, so it can stay null in these
    // tests.
    ClientDriver* driver = nullptr;
    SimServer servers[2];
    std::vector<std::unique_ptr<Connection>> connections;
};

}  // namespace

TEST_F(LiveConnections, ServerMessagesBecomeEventsAndUnknownTypesAreLogged)
{
    open(1);
    BusRecorder bus{ID_SERVER_TEXT, ID_USE_DEVICE, ID_QUEUE_USE_WHEN_FREE, ID_BIND_ACK, ID_SHOW_COALESCABLE_MESSAGE,
                    ID_CONNECTION_CHANGED};
    LogCapture log;
    for (const SimMessage& m :
         {message(200), message(MSG_LOGIN_ACK), message(MSG_BULK_INT_TRANSFER_ACK, 3, le32(0)),
          message(MSG_SERVER_TEXT, 0, text("hello")), message(MSG_USE_DEVICE_REQUEST, 5),
          message(MSG_BIND_ACK, 6, le32(-6)), message(MSG_BIND_ACK, 7, le32(-5)), message(MSG_BIND_ACK, 8, le32(1)),
          message(MSG_UNBIND_ACK, 9, le32(-1)), message(MSG_BIND_ACK, 10, {1}),
          message(MSG_SERVER_CONFIG_CHANGED, 0, [] {
              // A 192-byte body that starts with the new name, and the zero bytes after the name
              // end it.
              std::vector<uint8_t> body(192, 0);
              std::string name = "Renamed";
              std::copy(name.begin(), name.end(), body.begin());
              return body;
          }())})
        ASSERT_TRUE(servers[0].sendMessage(m));

    // The config change is sent last, so the test waits until the renamed state shows up and then
    // checks the events from the earlier messages.
    ASSERT_TRUE(pumpUntil(
        [&] {
            auto states = bus.payloads<ConnectionEvent>(ID_CONNECTION_CHANGED);
            return !states.empty() && states.back().serverName == "Renamed";
        },
        3s));
    auto texts = bus.of(ID_SERVER_TEXT);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0]->GetString(), "hello");
    // The use request becomes an event naming address 5 and connection 1.
    auto uses = bus.payloads<QualifiedAddressPayload>(ID_USE_DEVICE);
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_EQ(uses[0].address, 5u);
    EXPECT_EQ(uses[0].connectionId, 1);
    // A bind ack with -6 produces a wait-for-free event for address 6 instead of a bind-ack event.
    auto waits = bus.payloads<QualifiedAddressPayload>(ID_QUEUE_USE_WHEN_FREE);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].address, 6u);
    auto binds = bus.payloads<BindAckEvent>(ID_BIND_ACK);
    // Only addresses 7 and 8 give bind-ack events: 6 went to the wait queue and the one-byte ack
    // for 10 was refused. Their values -5 and 1 arrive as 4 and 0.
    ASSERT_EQ(binds.size(), 2u);
    EXPECT_EQ(binds[0].address, 7u);
    EXPECT_EQ(binds[0].result, 4);
    EXPECT_EQ(binds[1].address, 8u);
    EXPECT_EQ(binds[1].result, 0);
    // The unbind ack with -1 produces this single message box.
    auto boxes = bus.payloads<MessageBoxEvent>(ID_SHOW_COALESCABLE_MESSAGE);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "There was an error unsharing this device");
    EXPECT_EQ(boxes[0].style, 516);

    std::vector<std::string> errors;
    for (const auto& r : log.records())
        if (r.level == wxLOG_Error)
            errors.push_back(r.text);
    // The short bind ack (one data byte) is refused, not read past its end.
    EXPECT_EQ(errors, (std::vector<std::string>{"(ZProtocolHandler) no handler function for msg 200",
                                                "(ZProtocolHandler) no handler function for msg 1",
                                                "Connection 1: bind acknowledgement too short"}));
}

TEST_F(LiveConnections, RequestsGoOnlyToTheConnectionTheyName)
{
    open(1);
    auto qualified = [](int id, uint32_t address, uint16_t connectionId) {
        QualifiedAddressPayload p;
        p.address = address;
        p.connectionId = connectionId;
        eventbus::postPayload(id, p);
    };
    // Only requests naming connection 1 reach the server, since it is the only connection open.
    qualified(ID_PERFORM_USE_DEVICE, 4, 1);
    // No connection has id 2 here, so this request is dropped.
    qualified(ID_PERFORM_USE_DEVICE, 4, 2);
    qualified(ID_PERFORM_STOP_USING_DEVICE, 4, 1);
    qualified(ID_RELEASE_PORT, 4, 1);
    // Of the two admin requests, only the one naming connection 1 appears in the expected list.
    eventbus::postInt(ID_START_SERVER_ADMIN, -1);
    eventbus::postInt(ID_START_SERVER_ADMIN, 1);
    RenameServerPayload rename;
    // This serial matches the simulated server, so the rename reaches it.
    rename.serverSerial = "SIM-0001";
    rename.serverName = "New name";
    eventbus::postPayload(ID_RENAME_SERVER, rename);
    rename.serverSerial = "sim-0001";  // serials compare case-sensitively
    eventbus::postPayload(ID_RENAME_SERVER, rename);
    eventbus::postPayload(ID_GET_TIME_IN_USE, AddressConnIdStringPayload(4, 1, ""));
    // Connection id 3 matches nothing, so no device text is sent.
    eventbus::postPayload(ID_SEND_DEVICE_TEXT, AddressConnIdStringPayload(4, 3, "x"));
    settle(1);
    EXPECT_EQ(requests(servers[0]),
              (std::vector<int>{MSG_USE_DEVICE, MSG_STOP_USING_DEVICE, MSG_RELEASE_PORT, MSG_START_SERVER_ADMIN,
                                MSG_RENAME_SERVER, MSG_GET_TIME_IN_USE, MSG_CLAIM_PORT}));
}

TEST_F(LiveConnections, OldServersRefuseIgnoreDevice)
{
    // The server is made to report version 2.4.2 at login, one revision below what ignore-device
    // needs.
    auto ack = servers[0].loginAck();
    ack.serverMajor = 2;
    ack.serverMinor = 4;
    ack.serverRevision = 2;
    servers[0].setLoginAck(ack);
    open(1);
    BusRecorder bus{ID_SHOW_COALESCABLE_MESSAGE};
    IgnoreDevicePayload ignore;
    ignore.connectionId = 1;
    eventbus::postPayload(ID_SEND_IGNORE_DEVICE, ignore);
    settle(1);
    // The refusal happens in the client: nothing but the sentinel reaches the server, and the user
    // sees a message box instead.
    EXPECT_EQ(requests(servers[0]), (std::vector<int>{MSG_CLAIM_PORT}));
    auto boxes = bus.payloads<MessageBoxEvent>(ID_SHOW_COALESCABLE_MESSAGE);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Only supported with server version 2.4.3 or later.\n\nThis server is version 2.4.2");
}

TEST_F(LiveConnections, SameSerialOnTwoServersPassesOnOnlyWhereTheRulesSaySo)
{
    // Both simulated servers report the same serial, and the second connection's handler is the
    // newer one.
    open(2);
    RenameServerPayload rename;
    rename.serverSerial = "SIM-0001";
    rename.serverName = "Both";
    eventbus::postPayload(ID_RENAME_SERVER, rename);
    StringPayload list;
    list.string = "SIM-0001";
    eventbus::postPayload(ID_LIST_REVERSE_CLIENTS, list);
    settle(2);
    // The rename goes to both servers, while the reverse-client list goes only to the second.
    EXPECT_EQ(requests(servers[0]), (std::vector<int>{MSG_RENAME_SERVER, MSG_CLAIM_PORT}));
    EXPECT_EQ(requests(servers[1]), (std::vector<int>{MSG_RENAME_SERVER, MSG_LIST_REVERSE_CLIENTS, MSG_CLAIM_PORT}));
}

TEST(ProtocolHandlerMassStorage, FollowsDeviceEventsOfItsConnection)
{
    FakeApplication app;
    ClientDriver* driver = nullptr;
    // This connection never starts its connect thread, so the test exercises only the handler's
    // reaction to posted device events.
    Connection connection(&app, &driver, new TCPTransport(-1, &app, "127.0.0.1", 1, false), 1, "x");
    ProtocolHandler handler(&connection, &driver);
    struct Case {
        const char* name;
        uint16_t connectionId;
        uint8_t configurations;
        uint8_t interfaceClass;
        uint8_t state;
        bool expected;
    } cases[] = {
        {"MassStorageInUse", 1, 1, 8, 3, true},
        {"Gone", 1, 1, 8, 0, false},
        {"Usable", 1, 1, 8, 1, true},
        {"TwoConfigurations", 1, 2, 8, 3, true},  // unchanged from before
        {"HidClassGone", 1, 1, 3, 0, true},       // another shape changes nothing
        {"OtherConnectionGone", 2, 1, 8, 0, true},
        {"GoneAgain", 1, 1, 8, 0, false},
        {"TwoConfigurationsNew", 1, 2, 8, 3, false},
    };
    // State carries over between cases for address 12. Only events from connection 1 with one
    // configuration and class 8 change the answer, and state 0 clears it. That is why
    // TwoConfigurationsNew stays false after GoneAgain.
    for (const Case& c : cases) {
        DeviceEvent device;
        device.address = 12;
        device.connectionId = c.connectionId;
        device.numConfigurations = c.configurations;
        device.firstInterfaceClass = c.interfaceClass;
        device.state = c.state;
        eventbus::postPayload(ID_DEVICE_CHANGED, device);
        wxTheApp->ProcessPendingEvents();
        EXPECT_EQ(handler.isMassStorage(12), c.expected) << c.name;
    }
    // Done before handler and connection are destroyed at the end of the scope.
    handler.unbindHandlers();
}
