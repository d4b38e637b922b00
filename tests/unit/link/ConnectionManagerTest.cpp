// The connection manager with simulated servers on loopback.
#include "BusRecorder.h"
#include "FakeApplication.h"
#include "PostFoundServer.h"

#include "core/ConnectionEvent.h"
#include "core/EventIds.h"
#include "core/HostPortPayload.h"
#include "core/LookupStateControlEvent.h"
#include "core/SetDebugLevelPayload.h"
#include "link/Connection.h"
#include "link/ConnectionManager.h"
#include "link/MessageTypes.h"
#include "link/ServerLookup.h"
#include "link/TCPTransport.h"

#include "SimServer.h"
#include "TestSockets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using simserver::SimServer;

TEST(ConnectionIds, NextFreeIdSkipsZeroAndIdsInUse)
{
    struct Case {
        uint16_t start;
        std::set<uint16_t> used;
        uint16_t expected;
    } cases[] = {
        {1, {}, 1},
        {0, {}, 1},
        {1, {1, 2}, 3},
        {65535, {}, 65535},
        {65535, {65535}, 1},
        {65534, {65534, 65535, 1}, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConnectionManager::nextFreeId(c.start, [&](uint16_t id) { return c.used.count(id) != 0; }),
                  c.expected)
            << c.start;
    EXPECT_EQ(ConnectionManager::nextFreeId(1, [](uint16_t) { return true; }), 0);
}

namespace {

// Stands for the lookup services, bound on the bus as they are: a manager
// that deleted it without unbinding it first would leave a handler to freed
// memory behind.
class BoundLookup : public ServerLookup {
public:
    BoundLookup()
    {
        for (int id : kIds)
            wxTheApp->Bind(wxEVT_THREAD, &BoundLookup::pass, this, id);
    }
    void unbindHandlers() override
    {
        for (int id : kIds)
            wxTheApp->Unbind(wxEVT_THREAD, &BoundLookup::pass, this, id);
    }

private:
    static constexpr int kIds[] = {ID_LOOKUP_STATE_CONTROL, ID_REMOVE_MANUAL_HUB};
    void pass(wxThreadEvent& event) { event.Skip(); }
};

class ManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        app.setLong("/Transport/PingInterval", 1);
        for (auto& s : servers)
            ASSERT_TRUE(s.start());
    }
    void TearDown() override
    {
        manager.reset();
        wxTheApp->ProcessPendingEvents();
        recorder.reset();
    }
    void make()
    {
        manager = std::make_unique<ConnectionManager>(&app, &driver, [](Application*) {
            return std::make_unique<BoundLookup>();
        });
        recorder = std::make_unique<BusRecorder>(std::initializer_list<int>{
            ID_CONNECTION_CHANGED, ID_LOOKUP_STATE_CONTROL, ID_CLOSE_CONNECTION, ID_CONNECTION_MANAGER_STOPPED,
            ID_APP_CLEANUP, ID_REFRESH_LOOKUPS});
    }
    BusRecorder& bus() const { return *recorder; }
    void found(SimServer& server, const char* name, const char* host = "127.0.0.1")
    {
        auto transport = std::make_unique<TCPTransport>(-1, &app, host, server.port(), false);
        postFoundServer(std::move(transport), name);
        wxTheApp->ProcessPendingEvents();
    }
    int closedCount() const
    {
        int n = 0;
        for (const ConnectionEvent& e : bus().payloads<ConnectionEvent>(ID_CONNECTION_CHANGED))
            n += e.state == Connection::kStateClosed;
        return n;
    }
    bool loggedIn(size_t n)
    {
        return pumpUntil(
            [&] {
                size_t in = 0;
                for (const ConnectionEvent& e : bus().payloads<ConnectionEvent>(ID_CONNECTION_CHANGED))
                    in += e.state == 3;
                return in >= n;
            },
            5s);
    }

    FakeApplication app;
    DriverHolder driver{nullptr};
    SimServer servers[3];
    // Made after the manager, so it sees the events the manager keeps.
    std::unique_ptr<BusRecorder> recorder;
    std::unique_ptr<ConnectionManager> manager;
};

}  // namespace

TEST_F(ManagerTest, DuplicatesAndSuspendedFindsGetNoConnection)
{
    make();
    found(servers[0], "A");
    found(servers[0], "A");                       // same name text
    found(servers[0], "B");                       // same host and port
    found(servers[1], "A");                       // same name text, other server
    found(servers[1], "C");
    found(servers[2], "D", "localhost");          // same port, other host text: another server
    EXPECT_EQ(manager->connectionCount(), 3u);
    ASSERT_TRUE(loggedIn(3));
    EXPECT_EQ(servers[0].connections(), 1u);
    EXPECT_EQ(servers[1].connections(), 1u);
    EXPECT_EQ(servers[2].connections(), 1u);

    std::set<uint16_t> ids;
    for (const ConnectionEvent& e : bus().payloads<ConnectionEvent>(ID_CONNECTION_CHANGED))
        ids.insert(e.connectionId);
    EXPECT_EQ(ids, (std::set<uint16_t>{1, 2, 3}));

    eventbus::post(ID_CLOSE_ALL_CONNECTIONS);
    ASSERT_TRUE(pumpUntil([&] { return manager->connectionCount() == 0; }, 5s));
    EXPECT_EQ(closedCount(), 3);

    eventbus::post(ID_SUSPEND_SERVER_FOUND);
    wxTheApp->ProcessPendingEvents();
    found(servers[0], "A");
    EXPECT_EQ(manager->connectionCount(), 0u);
    eventbus::post(ID_RESUME_SERVER_FOUND);
    wxTheApp->ProcessPendingEvents();
    found(servers[0], "A");
    EXPECT_EQ(manager->connectionCount(), 1u);
    // Numbering goes on from where it was.
    ASSERT_TRUE(pumpUntil([&] { return !bus().payloads<ConnectionEvent>(ID_CONNECTION_CHANGED).empty() &&
                                       bus().payloads<ConnectionEvent>(ID_CONNECTION_CHANGED).back().connectionId == 4; },
                          3s));
}

namespace {
// Drops the closes that failed connects ask for 3 s later, so that a slow
// (instrumented, loaded) run still has every connection open at the cap.
class HeldCloses : public wxEventFilter {
public:
    HeldCloses() { wxEvtHandler::AddFilter(this); }
    ~HeldCloses() override { wxEvtHandler::RemoveFilter(this); }
    int FilterEvent(wxEvent& event) override
    {
        return event.GetEventType() == wxEVT_THREAD && event.GetId() == ID_CLOSE_CONNECTION ? Event_Ignore
                                                                                              : Event_Skip;
    }
};
}  // namespace

TEST_F(ManagerTest, FoundServersPastTheCapGetNoConnection)
{
    make();
    {
        HeldCloses held;
        // Each another host text, none of which has a server (refused at once).
        for (size_t i = 0; i <= ConnectionManager::kMaxConnections; ++i) {
            const std::string host = "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
            found(servers[0], host.c_str(), host.c_str());
        }
        EXPECT_EQ(manager->connectionCount(), ConnectionManager::kMaxConnections);
    }
    // Closed while many of their connect threads have yet to run: those
    // must give up rather than wait for the lock their close holds.
    eventbus::post(ID_CLOSE_ALL_CONNECTIONS);
    ASSERT_TRUE(pumpUntil([&] { return manager->connectionCount() == 0; }, 30s));
    found(servers[0], "A");
    EXPECT_EQ(manager->connectionCount(), 1u);
}

TEST_F(ManagerTest, LookUpsAndSendingByConnectionId)
{
    make();
    found(servers[0], "A");
    ASSERT_TRUE(loggedIn(1));
    EXPECT_EQ(manager->getConnectionIPAsString(1), "127.0.0.1");
    EXPECT_EQ(manager->getConnectionIPAsString(2), "");

    MessagePtr message = allocMessage(MSG_USE_DEVICE, 0);
    message->setAddress(42);
    EXPECT_TRUE(manager->sendMsgToConnection(1, message));
    EXPECT_FALSE(message);
    auto got = servers[0].waitForMessage(MSG_USE_DEVICE, 3s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->message.address, 42u);

    MessagePtr kept = allocMessage(MSG_USE_DEVICE, 0);
    EXPECT_FALSE(manager->sendMsgToConnection(2, kept));
    EXPECT_TRUE(kept);
}

// A handle kept by a sender sends without the manager; once its connection
// has closed and gone, it refuses, leaving the message with the caller.
TEST_F(ManagerTest, AKeptHandleSendsUntilItsConnectionHasGone)
{
    make();
    found(servers[0], "A");
    ASSERT_TRUE(loggedIn(1));
    EXPECT_FALSE(manager->connectionHandle(2));
    std::shared_ptr<ConnectionHandle> handle = manager->connectionHandle(1);
    ASSERT_TRUE(handle);

    MessagePtr message = allocMessage(MSG_USE_DEVICE, 0);
    message->setAddress(43);
    EXPECT_TRUE(handle->send(message));
    EXPECT_FALSE(message);
    auto got = servers[0].waitForMessage(MSG_USE_DEVICE, 3s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->message.address, 43u);

    eventbus::postInt(ID_CLOSE_CONNECTION, 1);
    ASSERT_TRUE(pumpUntil([&] { return manager->connectionCount() == 0; }, 5s));
    MessagePtr kept = allocMessage(MSG_USE_DEVICE, 0);
    EXPECT_FALSE(handle->send(kept));
    EXPECT_TRUE(kept);
}

// A sender compresses outside the manager's lock; a connection closed
// meanwhile is deleted only once that send has ended (ASan sees it if not).
// With the server not reading, the send thread is held in a write of the
// first message and the second waits raw, so the caller compresses the third
// itself, which takes longer than the close.
TEST_F(ManagerTest, ConnectionClosedDuringASendIsDeletedAfterIt)
{
    // Words of little repetition, in 1 MiB pieces (LZ4 sees 64 KiB back):
    // it takes some tens of milliseconds. Made first, so the stalled server
    // stays well inside the ping time-out.
    constexpr uint32_t kSize = 32u << 20;
    constexpr uint32_t kPiece = 1u << 20;
    std::string text;
    for (uint32_t n = 1; text.size() < kPiece; n = n * 1103515245u + 12345u)
        text += "word" + std::to_string(n % 100000) + " ";
    MessagePtr messages[3];
    for (MessagePtr& m : messages) {
        m = allocMessage(MSG_CUSTOM_EVENT, kSize);
        ASSERT_TRUE(m);
        for (uint32_t at = 0; at < kSize; at += kPiece)
            std::memcpy(m->data() + at, text.data(), kPiece);
    }
    make();
    found(servers[0], "A");
    ASSERT_TRUE(loggedIn(1));
    servers[0].setKeepReceived(false);
    servers[0].setStalled(true);

    std::atomic<bool> third{false};
    bool taken[3] = {false, false, false};
    std::thread sender([&] {
        for (int i = 0; i < 3; ++i) {
            if (i == 2)
                third = true;
            taken[i] = manager->sendMsgToConnection(1, messages[i]);
            if (i == 0)
                std::this_thread::sleep_for(300ms);
        }
    });
    const bool started = pumpUntil([&] { return third.load(); }, 5s);
    eventbus::postInt(ID_CLOSE_CONNECTION, 1);
    const bool gone = pumpUntil([&] { return manager->connectionCount() == 0; }, 10s);
    sender.join();
    servers[0].setStalled(false);
    ASSERT_TRUE(started);
    ASSERT_TRUE(gone);
    // The third may find the connection gone already on a slow machine.
    EXPECT_TRUE(taken[0] && taken[1]);
}

TEST_F(ManagerTest, DebugLevelGoesToTheNewestConnectionOnly)
{
    make();
    found(servers[0], "A");
    found(servers[1], "B");
    ASSERT_TRUE(loggedIn(2));
    SetDebugLevelPayload level;
    level.level = 1;
    level.text = "marker";
    eventbus::postPayload(ID_SET_SERVER_DEBUG_LEVEL, level);
    wxTheApp->ProcessPendingEvents();
    auto got = servers[1].waitForMessage(MSG_SET_SERVER_DEBUG_LEVEL, 3s);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->message.data.size(), 33u);
    EXPECT_EQ(got->message.data[0], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&got->message.data[1])), "marker");
    EXPECT_FALSE(servers[0].waitForMessage(MSG_SET_SERVER_DEBUG_LEVEL, 300ms));
}

TEST_F(ManagerTest, RefreshesTheLookupsEveryPeriod)
{
    app.setLong("/General/AutoRefreshLookupPeriod", 1);
    make();
    ASSERT_TRUE(pumpUntil([&] { return bus().count(ID_REFRESH_LOOKUPS) >= 2; }, 3500ms));
    auto controls = bus().payloads<LookupStateControlEvent>(ID_LOOKUP_STATE_CONTROL);
    ASSERT_FALSE(controls.empty());
    EXPECT_EQ(controls[0].name, "");
    EXPECT_EQ(controls[0].command, LookupStateControlEvent::kCommandRefresh);
}

TEST_F(ManagerTest, StopSequenceClosesEveryConnectionThenCleansUp)
{
    make();
    found(servers[0], "A");
    found(servers[1], "B");
    found(servers[2], "C");
    ASSERT_TRUE(loggedIn(3));
    bus().clear();
    eventbus::post(ID_STOP_CONNECTION_MANAGER);
    ASSERT_TRUE(pumpUntil([&] { return bus().count(ID_APP_CLEANUP) == 1; }, 5s));
    EXPECT_EQ(closedCount(), 3);
    EXPECT_EQ(bus().count(ID_CONNECTION_MANAGER_STOPPED), 1u);
    auto controls = bus().payloads<LookupStateControlEvent>(ID_LOOKUP_STATE_CONTROL);
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].command, LookupStateControlEvent::kCommandStop);
    ASSERT_EQ(bus().count(ID_CLOSE_CONNECTION), 1u);
    EXPECT_EQ(bus().of(ID_CLOSE_CONNECTION)[0]->GetInt(), -1);
    EXPECT_EQ(manager->connectionCount(), 0u);
    for (auto& s : servers)
        EXPECT_TRUE(s.waitForDisconnections(1, 3s));
    manager.reset();
    // Nothing of the manager or its services is bound any more.
    HostPortPayload hub;
    hub.host = "127.0.0.1";
    hub.port = servers[0].port();
    eventbus::postPayload(ID_REMOVE_MANUAL_HUB, hub);
    eventbus::postPayload(ID_LOOKUP_STATE_CONTROL, LookupStateControlEvent());
    wxTheApp->ProcessPendingEvents();
}

// A find still queued when the close of all connections ran must not open a
// connection that the stop would then wait for without end.
TEST_F(ManagerTest, ServerFoundOnceTheStopBeganGetsNoConnection)
{
    make();
    found(servers[0], "A");
    ASSERT_TRUE(loggedIn(1));
    eventbus::post(ID_STOP_CONNECTION_MANAGER);
    ASSERT_TRUE(pumpUntil([&] { return bus().count(ID_CLOSE_CONNECTION) == 1; }, 5s));
    found(servers[1], "B");
    EXPECT_TRUE(pumpUntil([&] { return bus().count(ID_APP_CLEANUP) == 1; }, 5s));
    EXPECT_EQ(servers[1].connections(), 0u);
    // Lets a stop that did wait end, so the manager can go.
    eventbus::postInt(ID_CLOSE_CONNECTION, -1);
    pumpUntil([&] { return bus().count(ID_APP_CLEANUP) == 1; }, 5s);
}

// A server that dialled in names the address and source port it came from,
// and logs in under whatever serial it likes: posing as a server this client
// connects to itself, by its address and port or by the name it was found
// under, it never keeps that server out, nor is it closed as that hub's
// connection. One that comes after that server gives way.
struct Poser {
    const char* name;
    bool byEndpoint;      // from the server's address and port; else its login serial is the server's name
    bool comesFirst;      // dials in before the server is found
    size_t connections;   // at the end
};

void PrintTo(const Poser& c, std::ostream* os) { *os << c.name; }

class DialInPoser : public ManagerTest, public testing::WithParamInterface<Poser> {
protected:
    // servers[1] as a server that dialled in, named by `host` and `port`.
    void dialIn(const char* host, int port)
    {
        TestFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in to = ipv4("127.0.0.1", servers[1].port());
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        postFoundServer(std::make_unique<TCPTransport>(fd.release(), &app, host, port, false), host);
        wxTheApp->ProcessPendingEvents();
    }
};

TEST_P(DialInPoser, NeverKeepsOutAServerTheClientConnectsTo)
{
    const Poser& c = GetParam();
    const std::string hubName = "127.0.0.1:" + std::to_string(servers[0].port());
    auto poser = servers[1].loginAck();
    poser.serverSerial = c.byEndpoint ? "POSER" : hubName;
    servers[1].setLoginAck(poser);
    make();
    const int posedPort = c.byEndpoint ? servers[0].port() : 1;
    if (c.comesFirst) {
        ASSERT_NO_FATAL_FAILURE(dialIn("127.0.0.1", posedPort));
        ASSERT_TRUE(loggedIn(1));
    }
    found(servers[0], hubName.c_str());
    ASSERT_TRUE(loggedIn(1 + c.comesFirst));
    if (!c.comesFirst) {
        ASSERT_NO_FATAL_FAILURE(dialIn("127.0.0.1", posedPort));
    }
    EXPECT_EQ(manager->connectionCount(), c.connections);
    EXPECT_EQ(servers[0].connections(), 1u);
    // The hub's removal closes the hub's connection, whatever dialled in.
    const uint16_t hubId = c.comesFirst ? 2 : 1;
    HostPortPayload hub;
    hub.host = "127.0.0.1";
    hub.port = servers[0].port();
    bus().clear();
    eventbus::postPayload(ID_REMOVE_MANUAL_HUB, hub);
    ASSERT_TRUE(pumpUntil([&] { return bus().count(ID_CLOSE_CONNECTION) != 0; }, 3s));
    EXPECT_EQ(bus().of(ID_CLOSE_CONNECTION)[0]->GetInt(), hubId);
}

INSTANTIATE_TEST_SUITE_P(ManagerTest, DialInPoser,
                         testing::Values(Poser{"ByAddressAndPortBefore", true, true, 2},
                                         Poser{"ByLoginSerialBefore", false, true, 2},
                                         Poser{"ByAddressAndPortAfter", true, false, 1}),
                         [](const testing::TestParamInfo<Poser>& info) { return info.param.name; });
