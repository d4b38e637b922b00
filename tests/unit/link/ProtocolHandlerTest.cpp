// The protocol handler: dispatch of server messages by type, its request
// handlers' tests and pass-on rules, and the mass-storage set.
#include "BusRecorder.h"
#include "DeviceOrderRig.h"
#include "FakeApplication.h"
#include "LogCapture.h"

#include "core/AddressConnIdStringPayload.h"
#include "core/BindAckEvent.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/EventIds.h"
#include "core/GetTimeInUseAckPayload.h"
#include "core/IgnoreDevicePayload.h"
#include "core/ListReverseClientsAckPayload.h"
#include "core/MessageBoxEvent.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RemoteExecResponse.h"
#include "core/RenameServerPayload.h"
#include "core/ServerConfigChangedEvent.h"
#include "core/StartServerAdminPayload.h"
#include "core/StringPayload.h"
#include "core/StopSource.h"
#include "core/UnbindAckEvent.h"
#include "link/Connection.h"
#include "link/DriverHolder.h"
#include "link/MessageTypes.h"
#include "link/ProtocolHandler.h"
#include "link/TCPTransport.h"

#include "SimMessageBuilder.h"
#include "SimServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using simserver::SimMessage;
using simserver::SimServer;

namespace {

// Four little-endian bytes of `v`, with a negative value going through its unsigned form: -2 gives
// fe ff ff ff, and 1 gives 01 00 00 00.
std::vector<uint8_t> le32(int32_t v)
{
    std::vector<uint8_t> b(4);
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
    return b;
}

// The text's bytes followed by a NUL, so "Hi" becomes {'H', 'i', 0}.
std::vector<uint8_t> text(const std::string& s)
{
    std::vector<uint8_t> b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// Little-endian number or text bytes written into a body at a data offset.
void put(std::vector<uint8_t>& body, size_t at, uint64_t value, size_t width)
{
    for (size_t i = 0; i < width; ++i)
        body.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
}
// Copies the text without a NUL. The body's zero fill ends the text where that matters, and the
// body must already have room for it.
void put(std::vector<uint8_t>& body, size_t at, const std::string& s)
{
    std::copy(s.begin(), s.end(), body.begin() + static_cast<long>(at));
}

// Moves the event's payload into a `T` and flags a test failure if there is none. In that case a
// default-constructed `T` is returned.
template <class T>
T payloadOf(const wxThreadEvent& event)
{
    T value;
    EXPECT_TRUE(eventbus::takePayload(event, value));
    return value;
}

// A null pointer gives an empty vector, so a payload without data compares equal to {}.
std::vector<uint8_t> bytesOf(const uint8_t* data, int32_t length)
{
    return data == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(data, data + length);
}

// A server message with the given type, address and body. The defaults give an empty message for
// address 0.
SimMessage message(uint8_t type, uint32_t address = 0, std::vector<uint8_t> data = {})
{
    SimMessage m(type, address);
    m.data = std::move(data);
    return m;
}

// Logged-in connections, numbered from 1, each to a server of its own.
class LiveConnections : public testing::Test {
protected:
    // Set before `open()` creates any connection, so every connection made in a test sees it.
    void SetUp() override { app.setLong("/Transport/PingInterval", 1); }
    void TearDown() override
    {
        // The connections go first, and then events they posted are dispatched while the
        // application object still exists.
        connections.clear();
        wxTheApp->ProcessPendingEvents();
    }
    // One after the other, so the last one's handler is the newest.
    void open(size_t count)
    {
        // Server i serves connection i + 1. `servers` has two entries, so `count` may be at most
        // 2.
        for (size_t i = 0; i < count; ++i) {
            ASSERT_TRUE(servers[i].start());
            auto transport = std::make_unique<TCPTransport>(-1, &app, "127.0.0.1", servers[i].port(), false);
            connections.push_back(std::make_unique<Connection>(&app, &driver, std::move(transport),
                                                               static_cast<uint16_t>(i + 1),
                                                               wxString::Format("s%zu", i)));
            connections.back()->startConnectThread();
            // `MSG_CLIENT_READY` at the server marks the login as done. A wait of 0 ms only polls,
            // while `pumpUntil` keeps dispatching events for up to 3 s.
            ASSERT_TRUE(pumpUntil([&] { return servers[i].waitForMessage(MSG_CLIENT_READY, 0ms).has_value(); }, 3s));
        }
    }
    // Types of the requests a server received, without keep-alive and login.
    std::vector<int> requests(SimServer& server)
    {
        // Drops keep-alive, login, ready and time answers, so only the requests a test caused
        // remain, in the order they arrived.
        std::vector<int> out;
        for (const auto& r : server.received())
            if (r.message.type != MSG_PING && r.message.type != MSG_LOGIN && r.message.type != MSG_CLIENT_READY &&
                r.message.type != MSG_TIME_ANSWER)
                out.push_back(r.message.type);
        return out;
    }
    // Posts, dispatches, then waits for the sentinel request to arrive.
    void settle(size_t serverCount)
    {
        // The first pass sends what the test posted. Then one `ID_CLAIM_PORT` for address 999 goes
        // to each connection. The claim arrives after the earlier requests on the same connection,
        // so seeing it means they were all sent. This is why every expected request list ends in
        // `MSG_CLAIM_PORT`.
        wxTheApp->ProcessPendingEvents();
        for (size_t i = 0; i < serverCount; ++i) {
            QualifiedAddressPayload sentinel;
            sentinel.connectionId = static_cast<uint16_t>(i + 1);
            sentinel.address = 999;
            eventbus::postPayload(ID_CLAIM_PORT, sentinel);
        }
        wxTheApp->ProcessPendingEvents();
        for (size_t i = 0; i < serverCount; ++i)
            ASSERT_TRUE(pumpUntil([&] { return servers[i].waitForMessage(MSG_CLAIM_PORT, 0ms).has_value(); }, 3s));
    }

    // Declared first, so it is destroyed last: the driver holder, the servers and the connections
    // all outlive nothing that uses it.
    FakeApplication app;
    // No client driver, so transfer answers have nowhere to go. One test stores a recording sink
    // here.
    DriverHolder driver{nullptr};
    SimServer servers[2];
    std::vector<std::unique_ptr<Connection>> connections;
};

}  // namespace

// Every server-to-client type of the catalogue, one row each (more for the
// statuses that change the event), and an unknown type: the event posted
// with its fields, the log line, or nothing. A sentinel text after each row marks that the
// handler is done with it.
TEST_F(LiveConnections, EachServerMessagePostsItsEventWithItsFields)
{
    open(1);
    // The same ids as the recorder below. For each row, the row's event must appear exactly once
    // among them and every other id not at all.
    const std::vector<int> watched = {ID_UNBIND_ACK, ID_SHOW_COALESCABLE_MESSAGE, ID_DEVICE_CHANGED,
                                      ID_QUEUE_USE_WHEN_FREE, ID_BIND_ACK, ID_SERVER_CONFIG_CHANGED,
                                      ID_SHOW_MESSAGE, ID_START_SERVER_ADMIN_ACK, ID_REMOTE_EXEC_RESPONSE,
                                      ID_LIST_REVERSE_CLIENTS_ACK, ID_USE_DEVICE, ID_SERVER_USE_REQUEST,
                                      ID_SERVER_TEXT, ID_TIME_IN_USE_ACK};
    BusRecorder bus{ID_UNBIND_ACK, ID_SHOW_COALESCABLE_MESSAGE, ID_DEVICE_CHANGED, ID_QUEUE_USE_WHEN_FREE,
                    ID_BIND_ACK, ID_SERVER_CONFIG_CHANGED, ID_SHOW_MESSAGE, ID_START_SERVER_ADMIN_ACK,
                    ID_REMOTE_EXEC_RESPONSE, ID_LIST_REVERSE_CLIENTS_ACK, ID_USE_DEVICE, ID_SERVER_USE_REQUEST,
                    ID_SERVER_TEXT, ID_TIME_IN_USE_ACK};
    // Acknowledgements count only as answers: the rows below answer use
    // requests for 6 to 9, and 9 is bound before they start.
    servers[0].setHandler(MSG_USE_DEVICE, [](const SimMessage&) {});
    // Use requests for 6 to 9, so the bind and unbind acknowledgements in the rows count as
    // answers. The server's use handler is a no-op, so it never answers them itself.
    for (uint32_t address : {6u, 7u, 8u, 9u})
        eventbus::postPayload(ID_PERFORM_USE_DEVICE, DeviceOrderRig::order(address, 1));
    wxTheApp->ProcessPendingEvents();
    // Waits until all four requests have reached the server before any acknowledgement is sent.
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto received = servers[0].received();
            return std::count_if(received.begin(), received.end(),
                                 [](const auto& r) { return r.message.type == MSG_USE_DEVICE; }) == 4;
        },
        3s));
    // Binds device 9 so the unbind rows below have a bound device to refuse and then release.
    ASSERT_TRUE(servers[0].sendMessage(message(MSG_BIND_ACK, 9, le32(1))));
    ASSERT_TRUE(pumpUntil([&] { return bus.count(ID_BIND_ACK) == 1; }, 3s));
    LogCapture log;
    // The device, admin, reverse-client and rename rows compare their server fields against this
    // login answer, not against the message.
    const simserver::LoginAckSettings login = servers[0].loginAck();
    const std::string hostPort = "127.0.0.1:" + std::to_string(servers[0].port());

    // Every field gets a distinct value, so a field read from the wrong offset shows up in the
    // device-changed row.
    simserver::SimDevice storage;
    storage.address = 21;
    storage.idVendor = 0x0781;
    storage.idProduct = 0x5581;
    storage.vendor = "Vendor";
    storage.product = "Stick";
    storage.state = 0xff;  // two low bits only
    storage.boundConnectionUUID[0] = 0xab;
    storage.boundConnectionIp = 0x0100007f;
    storage.nickname = "nick";
    storage.numConfigurations = 1;
    storage.numInterfacesInFirstConfiguration = 2;
    storage.firstInterfaceClass = 8;
    storage.firstInterfaceSubClass = 6;
    storage.firstInterfaceProtocol = 0x50;
    storage.clientId = "client";
    storage.boundConnectionIp6[15] = 1;
    storage.deviceSerial = "SER-21";
    storage.boundClientHostname = "bound-host";
    storage.hideClientInfo = true;

    // GET_DESCRIPTOR(configuration) answer for that device: one USB attached
    // SCSI interface, which this server cannot carry.
    std::vector<uint8_t> control(16 + 18, 0);
    control[0] = 0x80;
    control[1] = 6;
    control[2] = 0;
    control[3] = 2;
    put(control, 12, 18, 4);
    const uint8_t descriptors[] = {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 8, 6, 0x62, 0};
    std::copy(std::begin(descriptors), std::end(descriptors), control.begin() + 16);

    // The name is at offset 0, the serial at 128, the flags at 169 to 171, and the PIN at 187.
    // 0x04030201 written little-endian gives the bytes 1, 2, 3, 4 that `lumenoPin` is checked
    // against. The byte at 191 is the 5 of `lumenoAuthorized`.
    std::vector<uint8_t> config(192, 0);
    put(config, 0, "Renamed \xc3\xa9");  // UTF-8
    put(config, 128, "SER-41");
    config[169] = 1;
    config[170] = 2;
    config[171] = 0x11;
    put(config, 187, 0x04030201, 4);
    config[191] = 5;

    // Thirty-two bytes of filler holding "ignored", with "Hi" and a NUL after them at offset 32.
    // The row expects "Hi", so the first 32 bytes are skipped.
    std::vector<uint8_t> serverMessage(32, 'x');
    put(serverMessage, 0, "ignored");
    serverMessage.insert(serverMessage.end(), {'H', 'i', 0});

    // Two packets of 8-byte slots holding 2 and 3 bytes.
    std::vector<uint8_t> iso(12 + 24 + 5, 0);
    put(iso, 0, 5, 4);
    put(iso, 12, 8, 4);
    put(iso, 16, 2, 4);
    put(iso, 24, 8, 4);
    put(iso, 28, 3, 4);
    put(iso, 36, "ab123");

    std::vector<uint8_t> timeInUse(8);
    // A negative value in eight bytes, so the row checks that it is read back signed.
    put(timeInUse, 0, static_cast<uint64_t>(-1234567890123ll), 8);

    using Check = std::function<void(const wxThreadEvent&)>;
    struct Row {
        const char* name;
        SimMessage message;
        int event;        // 0: none
        Check check;
        const char* log;  // nullptr: nothing logged
        uint8_t reply;    // 0: no answer expected at the server
    };
    // Order matters. The unbind rows run while 9 is still bound from above. The control answer
    // needs device 21, which the device-changed row makes known. The config row is last because it
    // renames the connection.
    const Row rows[] = {
        {"unknown type", message(200), 0, nullptr, "(ZProtocolHandler) no handler function for msg 200", 0},
        {"1 login ack once logged in", message(MSG_LOGIN_ACK), 0, nullptr,
         "(ZProtocolHandler) no handler function for msg 1", 0},
        {"11 ping answer", message(MSG_PING_ANSWER), 0, nullptr, nullptr, 0},
        {"12 time request", message(MSG_TIME_REQUEST), 0, nullptr, nullptr, MSG_TIME_ANSWER},
        // The server keeps the device, so it stays bound here.
        {"7 unbind refused", message(MSG_UNBIND_ACK, 9, le32(-2)), ID_SHOW_COALESCABLE_MESSAGE,
         [](const wxThreadEvent& e) {
             auto box = payloadOf<MessageBoxEvent>(e);
             EXPECT_EQ(box.text, "There was an error unsharing this device");
             EXPECT_EQ(box.style, 516);
         },
         nullptr, 0},
        {"7 unbind ack", message(MSG_UNBIND_ACK, 9, le32(0)), ID_UNBIND_ACK,
         [](const wxThreadEvent& e) {
             auto ack = payloadOf<UnbindAckEvent>(e);
             EXPECT_EQ(ack.address, 9u);
             EXPECT_EQ(ack.connectionId, 1);
             EXPECT_EQ(ack.status, 0);
         },
         nullptr, 0},
        // Released already: answers nothing; the first such is logged.
        {"7 unbind ack again", message(MSG_UNBIND_ACK, 9, le32(0)), 0, nullptr,
         "Connection 1: unbind acknowledgement for device 9 that answers no request of this client, dropped (and "
         "any more)",
         0},
        {"7 unbind refused, never bound", message(MSG_UNBIND_ACK, 10, le32(-2)), 0, nullptr, nullptr, 0},
        {"16 device changed", simserver::SimMessageBuilder::deviceChanged(storage), ID_DEVICE_CHANGED,
         [&](const wxThreadEvent& e) {
             auto d = payloadOf<DeviceEvent>(e);
             EXPECT_EQ(d.idVendor, 0x0781);
             EXPECT_EQ(d.idProduct, 0x5581);
             EXPECT_EQ(d.vendor, "Vendor");
             EXPECT_EQ(d.product, "Stick");
             EXPECT_EQ(d.address, 21u);
             // The 0xff state keeps only its two low bits, 3.
             EXPECT_EQ(d.state, 3);
             EXPECT_EQ(d.boundConnectionUUID[0], 0xab);
             EXPECT_EQ(d.boundConnectionIp, (std::array<uint8_t, 4>{127, 0, 0, 1}));
             EXPECT_EQ(d.nickname, "nick");
             EXPECT_EQ(d.numConfigurations, 1);
             EXPECT_EQ(d.numInterfacesInFirstConfiguration, 2);
             EXPECT_EQ(d.firstInterfaceClass, 8);
             EXPECT_EQ(d.firstInterfaceSubClass, 6);
             EXPECT_EQ(d.firstInterfaceProtocol, 0x50);
             EXPECT_EQ(d.clientId, "client");
             EXPECT_EQ(d.boundConnectionIp6[15], 1);
             EXPECT_EQ(d.deviceSerial, "SER-21");
             EXPECT_EQ(d.boundClientHostname, "bound-host");
             EXPECT_TRUE(d.hideClientInfo);
             EXPECT_EQ(d.connectionId, 1);
             EXPECT_EQ(d.serverSerial, login.serverSerial);
             EXPECT_EQ(d.serverName, login.serverName);
             EXPECT_EQ(d.serverInterfaceName, login.interfaceName);
             EXPECT_EQ(d.connectionUUID, login.connectionUUID);
         },
         nullptr, 0},
        // The device above is now known as mass storage.
        {"14 control answer", message(MSG_CONTROL_TRANSFER_ACK, 21, control), 0, nullptr,
         "Skipping UASP for device 21 because server doesnt support it", 0},
        {"24 server message key", message(MSG_SERVER_MESSAGE_KEY, 0, text("NoSuchKey")), ID_SHOW_COALESCABLE_MESSAGE,
         [&](const wxThreadEvent& e) {
             auto box = payloadOf<MessageBoxEvent>(e);
             EXPECT_EQ(box.text, "NoSuchKey (" + hostPort + ")");
             EXPECT_EQ(box.style, 2052);
         },
         nullptr, 0},
        {"39 bind ack, wait until free", message(MSG_BIND_ACK, 6, le32(-6)), ID_QUEUE_USE_WHEN_FREE,
         [](const wxThreadEvent& e) {
             auto wait = payloadOf<QualifiedAddressPayload>(e);
             EXPECT_EQ(wait.address, 6u);
             EXPECT_EQ(wait.connectionId, 1);
         },
         nullptr, 0},
        {"39 bind ack refused", message(MSG_BIND_ACK, 7, le32(-7)), ID_BIND_ACK,
         [](const wxThreadEvent& e) {
             auto ack = payloadOf<BindAckEvent>(e);
             EXPECT_EQ(ack.address, 7u);
             EXPECT_EQ(ack.connectionId, 1);
             EXPECT_EQ(ack.result, 6);
         },
         nullptr, 0},
        {"39 bind ack, bound", message(MSG_BIND_ACK, 8, le32(1)), ID_BIND_ACK,
         [](const wxThreadEvent& e) { EXPECT_EQ(payloadOf<BindAckEvent>(e).result, 0); }, nullptr, 0},
        // Answered already, or never asked: nothing (and logged no more).
        {"39 bind ack, bound again", message(MSG_BIND_ACK, 8, le32(1)), 0, nullptr, nullptr, 0},
        {"39 bind ack, wait, answered already", message(MSG_BIND_ACK, 6, le32(-6)), 0, nullptr, nullptr, 0},
        {"39 bind ack refused, never asked", message(MSG_BIND_ACK, 12, le32(-1)), 0, nullptr, nullptr, 0},
        // Refused, not read past its end.
        {"39 bind ack too short", message(MSG_BIND_ACK, 10, {1}), 0, nullptr,
         "Connection 1: bind acknowledgement too short", 0},
        {"45 server message", message(MSG_SERVER_MESSAGE, 0, serverMessage), ID_SHOW_MESSAGE,
         [](const wxThreadEvent& e) {
             auto box = payloadOf<MessageBoxEvent>(e);
             EXPECT_EQ(box.text, "Hi");
             EXPECT_EQ(box.style, 2052);
         },
         nullptr, 0},
        {"49 port power ack", message(MSG_SET_PORT_POWER_ACK, 3, le32(-3)), 0, nullptr,
         "Change port power returned -3", 0},
        {"55 server admin ack", message(MSG_START_SERVER_ADMIN_ACK, 0, {1, 0, 255}), ID_START_SERVER_ADMIN_ACK,
         [&](const wxThreadEvent& e) {
             auto ack = payloadOf<StartServerAdminPayload>(e);
             // `bytesOf` compares the raw bytes, including the 0 and the 255, so nothing is read
             // as text.
             EXPECT_EQ(bytesOf(ack.data, ack.length), (std::vector<uint8_t>{1, 0, 255}));
             EXPECT_EQ(ack.connectionId, 1u);
             EXPECT_EQ(ack.serverName, login.serverName);
         },
         nullptr, 0},
        {"57 remote exec response", message(MSG_REMOTE_EXEC_RESPONSE, 0, {9, 8, 7, 0}), ID_REMOTE_EXEC_RESPONSE,
         [](const wxThreadEvent& e) {
             auto response = payloadOf<RemoteExecResponse>(e);
             EXPECT_EQ(bytesOf(response.data, response.length), (std::vector<uint8_t>{9, 8, 7, 0}));
         },
         nullptr, 0},
        {"65 reverse clients", message(MSG_LIST_REVERSE_CLIENTS_ACK, 0, text("10.0.0.1:7575")),
         ID_LIST_REVERSE_CLIENTS_ACK,
         [&](const wxThreadEvent& e) {
             auto ack = payloadOf<ListReverseClientsAckPayload>(e);
             EXPECT_EQ(ack.serverSerial, login.serverSerial);
             EXPECT_EQ(ack.clients, "10.0.0.1:7575");
         },
         nullptr, 0},
        {"67 use device request", message(MSG_USE_DEVICE_REQUEST, 33), ID_SERVER_USE_REQUEST,
         [](const wxThreadEvent& e) {
             auto use = payloadOf<QualifiedAddressPayload>(e);
             EXPECT_EQ(use.address, 33u);
             EXPECT_EQ(use.connectionId, 1);
         },
         nullptr, 0},
        {"76 compact isochronous answer", message(MSG_ISO_TRANSFER_COMPACT_ACK, 21, iso), 0, nullptr, nullptr, 0},
        {"79 server text", message(MSG_SERVER_TEXT, 0, text("plain words")), ID_SERVER_TEXT,
         [](const wxThreadEvent& e) { EXPECT_EQ(e.GetString(), "plain words"); }, nullptr, 0},
        {"82 time in use", message(MSG_TIME_IN_USE_ACK, 44, timeInUse), ID_TIME_IN_USE_ACK,
         [](const wxThreadEvent& e) {
             auto ack = payloadOf<GetTimeInUseAckPayload>(e);
             EXPECT_EQ(ack.address, 44u);
             EXPECT_EQ(ack.connectionId, 1);
             EXPECT_EQ(ack.timeInUse, -1234567890123ll);
         },
         nullptr, 0},
        // Last: the connection takes the new name.
        {"41 server config changed", message(MSG_SERVER_CONFIG_CHANGED, 0, config), ID_SERVER_CONFIG_CHANGED,
         [](const wxThreadEvent& e) {
             auto change = payloadOf<ServerConfigChangedEvent>(e);
             EXPECT_EQ(change.connectionId, 1);
             // The UTF-8 bytes written into the config body must arrive decoded as one "é".
             EXPECT_EQ(change.serverName, wxString::FromUTF8("Renamed \xc3\xa9"));
             EXPECT_EQ(change.serverSerial, "SER-41");
             EXPECT_EQ(change.lumenoAvailable, 1);
             EXPECT_EQ(change.lumenoEnabled, 1);
             EXPECT_EQ(change.lumenoId[0], 0x11);
             EXPECT_EQ(change.lumenoPin, (std::array<uint8_t, 4>{1, 2, 3, 4}));
             EXPECT_EQ(change.lumenoAuthorized, 5);
         },
         nullptr, 0},
        // Transfer answers go to the client driver, which is absent here.
        {"19", message(MSG_BULK_INT_TRANSFER_ACK, 21, le32(0)), 0, nullptr, nullptr, 0},
        {"21", message(MSG_DRIVER_ANS_21, 21), 0, nullptr, nullptr, 0},
        {"23", message(MSG_DRIVER_ANS_23, 21), 0, nullptr, nullptr, 0},
        {"27", message(MSG_CLEAR_HALT_ACK, 21), 0, nullptr, nullptr, 0},
        {"29", message(MSG_DRIVER_ANS_29, 21), 0, nullptr, nullptr, 0},
        {"31", message(MSG_CANCEL_ENDPOINT_ACK, 21), 0, nullptr, nullptr, 0},
        {"32", message(MSG_DRIVER_ANS_32, 21), 0, nullptr, nullptr, 0},
        {"34", message(MSG_DRIVER_ANS_34, 21), 0, nullptr, nullptr, 0},
        {"37", message(MSG_ISO_TRANSFER_ACK, 21), 0, nullptr, nullptr, 0},
        {"60", message(MSG_DRIVER_ANS_60, 21), 0, nullptr, nullptr, 0},
        {"71", message(MSG_DRIVER_ANS_71, 21), 0, nullptr, nullptr, 0},
        {"73", message(MSG_DRIVER_ANS_73, 21), 0, nullptr, nullptr, 0},
    };
    // A counter so that each row's mark text ("#1", "#2", …) differs from any mark left by an
    // earlier row.
    int sentinel = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bus.clear();
        log.clear();
        const std::string mark = "#" + std::to_string(++sentinel);
        ASSERT_TRUE(servers[0].sendMessage(row.message));
        // Messages are handled in the order they arrive. Once the mark's text event shows up, the
        // row's own message has been fully handled.
        ASSERT_TRUE(servers[0].sendMessage(message(MSG_SERVER_TEXT, 0, text(mark))));
        // The mark's own text event is left out of the `ID_SERVER_TEXT` count, so only the row's
        // "79 server text" counts there.
        auto isMark = [&](const wxThreadEvent* e) { return e->GetId() == ID_SERVER_TEXT && e->GetString() == mark; };
        ASSERT_TRUE(pumpUntil(
            [&] {
                auto texts = bus.of(ID_SERVER_TEXT);
                return std::any_of(texts.begin(), texts.end(), isMark);
            },
            3s));
        // Checking every watched id, and not only the expected one, catches a message that posts
        // under the wrong id or posts twice.
        for (int id : watched) {
            std::vector<const wxThreadEvent*> events;
            for (const wxThreadEvent* e : bus.of(id))
                if (!isMark(e))
                    events.push_back(e);
            ASSERT_EQ(events.size(), id == row.event ? 1u : 0u) << "event id " << id;
            if (id == row.event && row.check)
                row.check(*events[0]);
        }
        // The log must hold exactly the row's line, or nothing when the row has none.
        EXPECT_EQ(log.texts(), row.log ? std::vector<std::string>{row.log} : std::vector<std::string>{});
        // For example, a time request must be answered with `MSG_TIME_ANSWER`.
        if (row.reply != 0) {
            EXPECT_TRUE(servers[0].waitForMessage(row.reply, 3s));
        }
    }
}

TEST_F(LiveConnections, RequestsGoOnlyToTheConnectionTheyName)
{
    open(1);
    // Posts a bare address and connection id, the payload form that the comment below says sends
    // nothing.
    auto qualified = [](int id, uint32_t address, uint16_t connectionId) {
        QualifiedAddressPayload p;
        p.address = address;
        p.connectionId = connectionId;
        eventbus::postPayload(id, p);
    };
    // Only connection 1 is open, so of these two use orders the one naming 2 is expected to send
    // nothing.
    eventbus::postPayload(ID_PERFORM_USE_DEVICE, DeviceOrderRig::order(4, 1));
    eventbus::postPayload(ID_PERFORM_USE_DEVICE, DeviceOrderRig::order(4, 2));
    eventbus::postPayload(ID_PERFORM_STOP_USING_DEVICE, DeviceOrderRig::order(4, 1));
    // Only the device owner's orders make a use, a release or a password go:
    // the Parts' payloads, as "EVT" would post them, send nothing.
    qualified(ID_PERFORM_USE_DEVICE, 5, 1);
    qualified(ID_PERFORM_STOP_USING_DEVICE, 5, 1);
    eventbus::postPayload(ID_SEND_DEVICE_PASSWORD, AddressConnIdStringPayload(5, 1, "pw"));
    qualified(ID_RELEASE_PORT, 4, 1);
    // The two admin starts produce a single `MSG_START_SERVER_ADMIN` in the expected list.
    eventbus::postInt(ID_START_SERVER_ADMIN, -1);
    eventbus::postInt(ID_START_SERVER_ADMIN, 1);
    RenameServerPayload rename;
    rename.serverSerial = "SIM-0001";
    rename.serverName = "New name";
    eventbus::postPayload(ID_RENAME_SERVER, rename);
    rename.serverSerial = "sim-0001";  // serials compare case-sensitively
    eventbus::postPayload(ID_RENAME_SERVER, rename);
    eventbus::postPayload(ID_GET_TIME_IN_USE, AddressConnIdStringPayload(4, 1, ""));
    // Connection 3 does not exist, so this text sends nothing.
    eventbus::postPayload(ID_SEND_DEVICE_TEXT, AddressConnIdStringPayload(4, 3, "x"));
    settle(1);
    // The password, the bare use and stop, the lowercase rename and the text for connection 3 are
    // all absent. The claim at the end is `settle`'s sentinel.
    EXPECT_EQ(requests(servers[0]),
              (std::vector<int>{MSG_USE_DEVICE, MSG_STOP_USING_DEVICE, MSG_RELEASE_PORT, MSG_START_SERVER_ADMIN,
                                MSG_RENAME_SERVER, MSG_GET_TIME_IN_USE, MSG_CLAIM_PORT}));
}

TEST_F(LiveConnections, OldServersRefuseIgnoreDevice)
{
    // The server reports version 2.4.2, one revision below what ignore-device needs according to
    // the expected message.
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
    // Only the sentinel reaches the server. The refusal is a message box on the client.
    EXPECT_EQ(requests(servers[0]), (std::vector<int>{MSG_CLAIM_PORT}));
    auto boxes = bus.payloads<MessageBoxEvent>(ID_SHOW_COALESCABLE_MESSAGE);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Only supported with server version 2.4.3 or later.\n\nThis server is version 2.4.2");
}

TEST_F(LiveConnections, SameSerialOnTwoServersPassesOnOnlyWhereTheRulesSaySo)
{
    // Both servers answer the login with the serial "SIM-0001", which the rename and the list
    // below both name.
    open(2);
    RenameServerPayload rename;
    rename.serverSerial = "SIM-0001";
    rename.serverName = "Both";
    eventbus::postPayload(ID_RENAME_SERVER, rename);
    StringPayload list;
    list.string = "SIM-0001";
    eventbus::postPayload(ID_LIST_REVERSE_CLIENTS, list);
    settle(2);
    // The rename goes to both servers, but the reverse-client list goes only to the second, the
    // newest handler.
    EXPECT_EQ(requests(servers[0]), (std::vector<int>{MSG_RENAME_SERVER, MSG_CLAIM_PORT}));
    EXPECT_EQ(requests(servers[1]), (std::vector<int>{MSG_RENAME_SERVER, MSG_LIST_REVERSE_CLIENTS, MSG_CLAIM_PORT}));
}

// The handler is built on a connection that is never started, so only events posted on the bus
// reach it.
TEST(ProtocolHandlerMassStorage, FollowsDeviceEventsOfItsConnection)
{
    FakeApplication app;
    DriverHolder driver{nullptr};
    Connection connection(&app, &driver, std::make_unique<TCPTransport>(-1, &app, "127.0.0.1", 1, false), 1, "x");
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
    // The cases run in order, and each depends on what the one before left behind. Only a
    // one-configuration class-8 device on connection 1 changes the answer: state 0 removes it and
    // other states add it. Two-configuration devices, other classes and other connections leave it
    // as it was, so "TwoConfigurationsNew" stays false after "GoneAgain".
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
    // No more addresses than a connection keeps devices.
    for (uint32_t address = 1000; address < 1000 + 4097; ++address) {
        DeviceEvent device;
        device.address = address;
        device.connectionId = 1;
        device.numConfigurations = 1;
        device.firstInterfaceClass = 8;
        device.state = 1;
        eventbus::postPayload(ID_DEVICE_CHANGED, device);
    }
    wxTheApp->ProcessPendingEvents();
    EXPECT_TRUE(handler.isMassStorage(1000 + 4094 - 1));
    EXPECT_FALSE(handler.isMassStorage(1000 + 4096));
    // Detaches the handler from the event bus before it goes out of scope.
    handler.unbindHandlers();
}

// The receive thread is held back by bytes, not by count: a full queue makes
// it wait until the handler drains it, and the connection's stop ends that
// wait. An empty queue takes a message of any size.
TEST(ProtocolHandlerQueue, HoldsTheReceiverBackByBytesUntilDrainedOrStopped)
{
    FakeApplication app;
    DriverHolder driver{nullptr};
    Connection connection(&app, &driver, std::make_unique<TCPTransport>(-1, &app, "127.0.0.1", 1, false), 1, "x");
    ProtocolHandler handler(&connection, &driver);
    LogCapture log;
    // Type 200 has no handler: each is logged and freed.
    const uint32_t big = ProtocolHandler::kQueueByteLimit / 2 + 1;
    auto message = [&] { return allocMessage(200, big); };
    StopSource stop;
    // The queue is empty, so the first message goes in whatever its size. It counts as its data
    // plus one header.
    ASSERT_TRUE(handler.queueMsg(message(), &stop));
    EXPECT_EQ(handler.queuedBytes(), big + MessageHeader::kSize);

    std::atomic<int> first{-1};
    // The second message finds no room and blocks. The thread stores 1 if it is queued, 0 if it is
    // refused, and -1 while it is still waiting.
    std::thread refused([&] { first = handler.queueMsg(message(), &stop) ? 1 : 0; });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(first.load(), -1);  // still waiting for room
    // Stopping ends the wait with a refusal, and the queued bytes stay those of the first message
    // alone.
    stop.requestStop();
    refused.join();
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(handler.queuedBytes(), big + MessageHeader::kSize);

    // This source is never stopped, so the second message waits until `start()` drains the first
    // and room frees up.
    StopSource unstopped;
    std::atomic<int> second{-1};
    std::thread taken([&] { second = handler.queueMsg(message(), &unstopped) ? 1 : 0; });
    handler.start();
    taken.join();
    EXPECT_EQ(second.load(), 1);
    handler.stop();
    EXPECT_EQ(handler.queuedBytes(), 0u);
    handler.unbindHandlers();
    const auto texts = log.texts();
    // Two messages were handled, each logging the missing handler once. The refused message never
    // reached the handler.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "(ZProtocolHandler) no handler function for msg 200"), 2);
}

// A text or answer that would become an application event is dropped with a
// log line when it is longer than the bound; one at the bound still posts.
TEST(ProtocolHandlerQueue, DropsEventMessagesOverTheBoundButNotDriverAnswers)
{
    FakeApplication app;
    DriverHolder driver{nullptr};
    Connection connection(&app, &driver, std::make_unique<TCPTransport>(-1, &app, "127.0.0.1", 1, false), 7, "x");
    ProtocolHandler handler(&connection, &driver);
    BusRecorder bus{ID_SERVER_TEXT, ID_SHOW_MESSAGE};
    LogCapture log;
    // The expected log lines give this bound as 1048576.
    const uint32_t limit = ProtocolHandler::kMaxEventDataLength;
    auto text = [](uint8_t type, uint32_t length) {
        MessagePtr m = allocMessage(type, length);
        std::fill(m->data(), m->data() + length, 'a');
        return m;
    };
    // Queued before `start()`, so all four are handled in order between `start` and `stop`.
    handler.queueMsg(text(MSG_SERVER_TEXT, limit + 1));
    handler.queueMsg(text(MSG_SERVER_MESSAGE, limit + 1));
    handler.queueMsg(text(MSG_SERVER_TEXT, limit));
    // The length check applies to event messages only. With no driver, this answer is freed
    // without a log line, so the expected log holds just two lines.
    handler.queueMsg(allocMessage(MSG_BULK_INT_TRANSFER_ACK, limit + 1));  // no driver: freed quietly
    handler.start();
    handler.stop();
    // Dispatches the events the handler posted so the recorder can count them.
    wxTheApp->ProcessPendingEvents();
    handler.unbindHandlers();
    EXPECT_EQ(bus.count(ID_SERVER_TEXT), 1u);
    EXPECT_EQ(bus.count(ID_SHOW_MESSAGE), 0u);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Connection 7: message 79 of 1048577 bytes is longer than "
                                                     "1048576, dropped",
                                                     "Connection 7: message 45 of 1048577 bytes is longer than "
                                                     "1048576, dropped"}));
}

namespace {
// Stands for the client driver: keeps the type and address of each answer
// it is given.
class RecordingSink : public DriverSink {
public:
    // Each of the three answer paths records the message's type and address.
    void driverTxPut(MessagePtr message, uint16_t) override { record(message); }
    void driverAnswerPut(MessagePtr message, uint16_t) override { record(message); }
    void compactIsoAnswerPut(MessagePtr message, uint16_t) override { record(message); }
    void notifyStopUsingDevice(uint32_t, uint16_t) override {}

    std::vector<std::pair<int, uint32_t>> taken() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return taken_;
    }

private:
    // Called from the handler's thread while the test reads `taken()` from the main thread, hence
    // the lock on both sides.
    void record(const MessagePtr& message)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taken_.emplace_back(message->type(), message->address());
    }

    mutable std::mutex mutex_;
    std::vector<std::pair<int, uint32_t>> taken_;
};
}  // namespace

// A hostile server's acknowledgements that answer no request of this
// client: bound five times over, for an address never asked, "wait until
// free", failures, and releases of a device never bound. None reaches the
// driver (which would attach or detach) or the application (hooks, retries,
// the wait list); one line is logged. Asked twice, one request goes; its
// answer counts once, and so does the release of the device it bound.
TEST_F(LiveConnections, AcknowledgementsCountOnlyAsAnswersToThisClientsOwnRequests)
{
    RecordingSink sink;
    // Stored before `open()`, so the connection's driver holder already reaches the sink when the
    // first acknowledgement arrives.
    driver.store(&sink);
    open(1);
    // The server never answers use requests itself, so every acknowledgement comes from the test.
    servers[0].setHandler(MSG_USE_DEVICE, [](const SimMessage&) {});
    BusRecorder bus{ID_BIND_ACK, ID_UNBIND_ACK, ID_QUEUE_USE_WHEN_FREE, ID_SHOW_COALESCABLE_MESSAGE};
    LogCapture log;
    auto useRequests = [&] {
        const auto received = servers[0].received();
        return std::count_if(received.begin(), received.end(),
                             [](const auto& r) { return r.message.type == MSG_USE_DEVICE; });
    };

    // None of these answers a request: five binds for 5, three statuses for 6, and 400 releases of
    // 5, where every third (i % 3 == 0) has status -1.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(servers[0].sendMessage(message(MSG_BIND_ACK, 5, le32(1))));
    for (int32_t status : {-6, 2, -1})
        ASSERT_TRUE(servers[0].sendMessage(message(MSG_BIND_ACK, 6, le32(status))));
    for (int i = 0; i < 400; ++i)
        ASSERT_TRUE(servers[0].sendMessage(message(MSG_UNBIND_ACK, 5, le32(i % 3 == 0 ? -1 : 0))));
    BusRecorder texts{ID_SERVER_TEXT};
    // Sends a mark text and waits until `marks` texts have been seen. Messages are handled in
    // order, so everything sent before the mark has been handled.
    auto handled = [&](size_t marks) {
        ASSERT_TRUE(servers[0].sendMessage(message(MSG_SERVER_TEXT, 0, text("#handled"))));
        EXPECT_TRUE(pumpUntil([&] { return texts.count(ID_SERVER_TEXT) == marks; }, 5s));
    };
    handled(1);
    // The same order twice while the first is unanswered sends one request.
    for (int i = 0; i < 2; ++i)
        eventbus::postPayload(ID_PERFORM_USE_DEVICE, DeviceOrderRig::order(5, 1));
    settle(1);
    EXPECT_EQ(useRequests(), 1);
    // After the one request, only the first bind and the first release count. The other four binds
    // and two releases are dropped.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(servers[0].sendMessage(message(MSG_BIND_ACK, 5, le32(1))));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(servers[0].sendMessage(message(MSG_UNBIND_ACK, 5, le32(0))));
    handled(2);
    // Answered: the device may be asked for again.
    eventbus::postPayload(ID_PERFORM_USE_DEVICE, DeviceOrderRig::order(5, 1));
    EXPECT_TRUE(pumpUntil([&] { return useRequests() == 2; }, 5s));

    // The connections are destroyed before the sink is removed from the holder, so no answer can
    // reach it half-removed.
    connections.clear();
    driver.store(nullptr);
    // Exactly one bind and one release reached the driver, out of 5 + 3 + 400 + 5 + 3
    // acknowledgements.
    EXPECT_EQ(sink.taken(), (std::vector<std::pair<int, uint32_t>>{{MSG_BIND_ACK, 5}, {MSG_UNBIND_ACK, 5}}));
    EXPECT_EQ(bus.count(ID_BIND_ACK), 1u);
    EXPECT_EQ(bus.count(ID_UNBIND_ACK), 1u);
    EXPECT_EQ(bus.count(ID_QUEUE_USE_WHEN_FREE), 0u);
    EXPECT_EQ(bus.count(ID_SHOW_COALESCABLE_MESSAGE), 0u);
    size_t dropped = 0;
    for (const std::string& line : log.texts())
        dropped += line.find("answers no request of this client") != std::string::npos ? 1 : 0;
    // One line covers all the dropped acknowledgements, not one line per acknowledgement.
    EXPECT_EQ(dropped, 1u);
}

// Texts the main thread has not handled yet hold the handler back once they
// reach the bound: its queue stops draining until the main thread catches up.
// Messages count, not only their bytes, so a flood of tiny ones is held too.
TEST(ProtocolHandlerQueue, WaitsForTheMainThreadOnceItsEventsReachTheBound)
{
    struct Case {
        const char* name;
        uint32_t length;
    };
    for (const Case& c : {Case{"longest texts", ProtocolHandler::kMaxEventDataLength}, Case{"one-byte texts", 1}}) {
        SCOPED_TRACE(c.name);
        FakeApplication app;
        DriverHolder driver{nullptr};
        Connection connection(&app, &driver, std::make_unique<TCPTransport>(-1, &app, "127.0.0.1", 1, false), 1,
                              "x");
        ProtocolHandler handler(&connection, &driver);
        BusRecorder bus{ID_SERVER_TEXT};
        // More than twice what fits under the main-thread bound, counting each text as its length
        // plus a fixed cost. A bound of 1000 with 100 per text gives 21 texts.
        const size_t count =
            2 * ProtocolHandler::kMainThreadByteLimit / (c.length + ProtocolHandler::kMessageCost) + 1;
        for (size_t i = 0; i < count; ++i) {
            MessagePtr m = allocMessage(MSG_SERVER_TEXT, c.length);
            std::fill(m->data(), m->data() + c.length, 'a');
            // The last byte ends the text, so a one-byte text is empty.
            m->data()[c.length - 1] = 0;
            handler.queueMsg(std::move(m));
        }
        handler.start();
        // Not pumped: the handler stops after the first bound's worth.
        std::this_thread::sleep_for(300ms);
        EXPECT_GT(handler.queuedBytes(), 0u);
        // Generous: an instrumented build on a loaded machine converts texts slowly.
        EXPECT_TRUE(
            pumpUntil([&] { return handler.queuedBytes() == 0 && bus.count(ID_SERVER_TEXT) == count; }, 60s));
        handler.stop();
        handler.unbindHandlers();
    }
}
