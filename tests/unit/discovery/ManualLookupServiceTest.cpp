// The manual hub list: parsing, editing, and the events of the service.
#include "BusRecorder.h"
#include "FakeApplication.h"

#include "core/ConnectionEvent.h"
#include "core/EventIds.h"
#include "core/HubText.h"
#include "core/HostPortPayload.h"
#include "core/LookupStateChangePayload.h"
#include "core/LookupStateControlEvent.h"
#include "discovery/LookupServices.h"
#include "discovery/ManualLookupService.h"
#include "link/ConnectionManager.h"
#include "link/Transport.h"

#include "SimServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// One announced server as the tests compare it: host, port and TLS choice come from the transport,
// and name is the host text the event payload carries.
struct Found {
    std::string host;
    int port;
    bool tls;
    std::string name;
};

// Field-by-field equality lets EXPECT_EQ compare whole vectors of Found values.
bool operator==(const Found& a, const Found& b)
{
    return a.host == b.host && a.port == b.port && a.tls == b.tls && a.name == b.name;
}

// Gives gtest a readable form of a Found value for failure messages.
void PrintTo(const Found& f, std::ostream* os)
{
    *os << f.host << " " << f.port << (f.tls ? " tls " : " plain ") << f.name;
}

// The found servers of the recorded events, each marked as the manual
// lookup's; the transports are freed here, as the connection manager would.
std::vector<Found> takeFound(BusRecorder& bus)
{
    std::vector<Found> out;
    // Each payload is taken by value. p.transport.take() moves the transport out, so the
    // unique_ptr frees it at the end of the iteration.
    for (LookupStateChangePayload p : bus.payloads<LookupStateChangePayload>(ID_SERVER_FOUND)) {
        std::unique_ptr<Transport> transport = p.transport.take();
        // The use consent of a listed hub belongs to this connection alone.
        EXPECT_TRUE(transport->manualHub()) << p.host;
        out.push_back({transport->host().ToStdString(), transport->port(), transport->useTLS(), p.host.ToStdString()});
    }
    // Clearing the recorder means each call reports only the events recorded since the previous
    // call. The tests count events step by step on that basis.
    bus.clear();
    return out;
}

}  // namespace

// One row of the parse table: the list text, the comma-separated TLS port list, and the hubs
// expected, in order.
struct ParseCase {
    const char* name;
    const char* list;
    const char* sslPorts;
    std::vector<ManualHub> expected;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class HubList : public testing::TestWithParam<ParseCase> {};

// The size is asserted first so that indexing c.expected stays in range. Each field check names
// the index when it fails.
TEST_P(HubList, Parses)
{
    const ParseCase& c = GetParam();
    auto hubs = ManualLookupService::parseHubList(c.list, c.sslPorts);
    ASSERT_EQ(hubs.size(), c.expected.size());
    for (size_t i = 0; i < hubs.size(); ++i) {
        EXPECT_EQ(hubs[i].host, c.expected[i].host) << i;
        EXPECT_EQ(hubs[i].port, c.expected[i].port) << i;
        EXPECT_EQ(hubs[i].useTLS, c.expected[i].useTLS) << i;
        EXPECT_EQ(hubs[i].entry, c.expected[i].entry) << i;
    }
}

// Worked rows: in SslPortListWithJunk, "x" is ignored while 7574 still marks a:7574 as TLS. In
// EntriesWithoutUsablePortSkipped, a missing port, a non-number, 0, 70000 (above 65535), an empty
// host and an empty item are all dropped, leaving only hub5. The name lambda turns each row name
// into the test name, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Manual, HubList,
    testing::Values(
        ParseCase{"PlainAndTls", "hub1:7573,10.0.0.5:17601", "17601",
                  {{"hub1", 7573, false, "hub1:7573"}, {"10.0.0.5", 17601, true, "10.0.0.5:17601"}}},
        ParseCase{"HostIsLowerCased", "Hub1.Example:7573", "17601", {{"hub1.example", 7573, false, "hub1.example:7573"}}},
        ParseCase{"Ipv6WithoutBrackets", "fe80::1:7573", "17601", {{"fe80::1", 7573, false, "fe80::1:7573"}}},
        ParseCase{"Ipv6BracketsStripped", "[FE80::1]:7573", "17601", {{"fe80::1", 7573, false, "fe80::1:7573"}}},
        ParseCase{"SslPortListWithJunk", "a:7574,b:7575", "17601,x,7574", {{"a", 7574, true, "a:7574"}, {"b", 7575, false, "b:7575"}}},
        ParseCase{"EntriesWithoutUsablePortSkipped", "hub1,hub2:abc,hub3:0,hub4:70000,:7573,,hub5:7573", "17601",
                  {{"hub5", 7573, false, "hub5:7573"}}},
        ParseCase{"LumenoIdShapeSkipped", "abcdefghijk-lmnopqrstuvw,hub1:1", "17601", {{"hub1", 1, false, "hub1:1"}}},
        ParseCase{"BlanksAroundEntries", " hub1:7573 ", "17601", {{"hub1", 7573, false, "hub1:7573"}}},
        ParseCase{"Empty", "", "17601", {}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// listContains matches whole comma-separated items after folding case and IPv6 brackets. For
// example, "hub1:75" is not found in "hub1:7573".
TEST(HubListEdit, ComparesWholeItems)
{
    struct ContainsCase {
        const char* list;
        const char* entry;
        bool expected;
    } contains[] = {
        {"hub1:7573", "hub1:75", false},
        {"hub1:7573", "HUB1:7573", true},
        {"a:1,hub1:7573", "hub1:7573", true},
        {"[fe80::1]:7573", "fe80::1:7573", true},
        {"", "hub1:7573", false},
    };
    for (const auto& c : contains)
        EXPECT_EQ(ManualLookupService::listContains(c.list, c.entry), c.expected) << c.list << " / " << c.entry;

    // removeFromList returns the rewritten list and reports through an out parameter whether any
    // item was taken out.
    struct RemoveCase {
        const char* list;
        const char* entry;
        const char* expected;
        bool removed;
    } removes[] = {
        {"a:1,hub1:7573,b:2", "hub1:7573", "a:1,b:2", true},
        {"hub1:7573", "hub1:7573", "", true},
        {"a:1,b:2", "hub1:7573", "a:1,b:2", false},
        {"hub1:7573", "hub1:75", "hub1:7573", false},
        {",a:1,,Hub1:7573,", "hub1:7573", "a:1", true},
    };
    for (const auto& c : removes) {
        // Seeded with the opposite of the expected flag, so that the check below proves
        // removeFromList wrote the flag.
        bool removed = !c.removed;
        EXPECT_EQ(ManualLookupService::removeFromList(c.list, c.entry, removed), c.expected) << c.list;
        EXPECT_EQ(removed, c.removed) << c.list;
    }
}

// Fixture: a fake application holding the settings, a recorder of ID_SERVER_FOUND events, and a
// service built only when a test calls make.
class ManualService : public testing::Test {
protected:
    // Handlers are unbound before the service is destroyed, so no later event reaches it.
    // takeFound then frees any transports left in recorded events.
    void TearDown() override
    {
        if (service)
            service->unbindHandlers();
        service.reset();
        takeFound(bus);
    }
    // Building the service on demand lets each test set /Settings/ManualHubs before or after
    // construction.
    void make() { service = std::make_unique<ManualLookupService>(&app); }
    // Posts a host/port payload and runs pending events at once, so the service's handler has
    // already run when post returns.
    void post(int id, const char* host, int port)
    {
        HostPortPayload hub;
        hub.host = host;
        hub.port = port;
        eventbus::postPayload(id, hub);
        wxTheApp->ProcessPendingEvents();
    }
    // The same for a lookup-state control event, addressed by name and carrying a numeric command.
    void control(const char* name, int command)
    {
        LookupStateControlEvent c;
        c.name = name;
        c.command = command;
        eventbus::postPayload(ID_LOOKUP_STATE_CONTROL, c);
        wxTheApp->ProcessPendingEvents();
    }

    FakeApplication app;
    BusRecorder bus{ID_SERVER_FOUND};
    std::unique_ptr<ManualLookupService> service;
};

// The list is not read in the constructor. The test waits up to 3 s for two found events and
// requires at least 900 ms to have passed, which leaves slack around a one-second delay.
TEST_F(ManualService, ReadsTheListOneSecondAfterConstruction)
{
    app.set("/Settings/ManualHubs", "hub1:7573,10.0.0.5:17601");
    const auto made = std::chrono::steady_clock::now();
    make();
    ASSERT_TRUE(pumpUntil([&] { return bus.count(ID_SERVER_FOUND) == 2; }, 3s));
    EXPECT_GE(std::chrono::steady_clock::now() - made, 900ms);
    EXPECT_EQ(takeFound(bus),
              (std::vector<Found>{{"hub1", 7573, false, "hub1:7573"}, {"10.0.0.5", 17601, true, "10.0.0.5:17601"}}));
}

TEST_F(ManualService, ControlEventsByNameAndCommand)
{
    app.set("/Settings/ManualHubs", "hub1:7573");
    make();
    struct Case {
        const char* name;
        int command;
        size_t found;
    } cases[] = {{"", 2, 1}, {"Manual", 2, 1}, {"Manual", 0, 1}, {"manual", 2, 0}, {"Manual", 1, 0}, {"Manual", 7, 0}};
    for (const Case& c : cases) {
        control(c.name, c.command);
        EXPECT_EQ(takeFound(bus).size(), c.found) << "'" << c.name << "' " << c.command;
    }
}

// Adds that were queued before the list filled up find it full when they are
// handled: the list never grows past its bound.
TEST_F(ManualService, AFullListTakesNoMoreHubs)
{
    // The service exists before the list is set. Each add below works on the list stored in the
    // settings at the time it is handled.
    make();
    wxString list = "h0:1";
    // Builds kMaxManualHubs - 1 entries, one short of the bound. With a bound of 4, for example,
    // this gives "h0:1,h1:1,h2:1".
    for (size_t i = 1; i + 1 < kMaxManualHubs; ++i)
        list += wxString::Format(",h%zu:1", i);
    app.set("/Settings/ManualHubs", list);
    // This add fills the last free place, so it is appended and announced once.
    post(ID_ADD_MANUAL_HUB, "last", 1);
    EXPECT_EQ(app.get("/Settings/ManualHubs"), list + ",last:1");
    EXPECT_EQ(takeFound(bus).size(), 1u);
    // The list is now at its bound: the add changes neither the setting nor the events.
    post(ID_ADD_MANUAL_HUB, "beyond", 1);
    EXPECT_EQ(app.get("/Settings/ManualHubs"), list + ",last:1");
    EXPECT_TRUE(takeFound(bus).empty());
}

TEST_F(ManualService, AddAndRemoveKeepTheListInLowerCase)
{
    make();
    app.set("/Settings/ManualHubs", "a:1");
    // The host is lower-cased both in the stored entry and in the announced server.
    post(ID_ADD_MANUAL_HUB, "Hub1", 7573);
    EXPECT_EQ(app.get("/Settings/ManualHubs"), "a:1,hub1:7573");
    EXPECT_EQ(takeFound(bus), (std::vector<Found>{{"hub1", 7573, false, "hub1:7573"}}));

    // Already listed, in whatever case: nothing added, nothing posted.
    post(ID_ADD_MANUAL_HUB, "HUB1", 7573);
    EXPECT_EQ(app.get("/Settings/ManualHubs"), "a:1,hub1:7573");
    EXPECT_TRUE(takeFound(bus).empty());

    // A prefix of a listed entry is another hub.
    post(ID_ADD_MANUAL_HUB, "hub1", 75);
    EXPECT_EQ(app.get("/Settings/ManualHubs"), "a:1,hub1:7573,hub1:75");
    EXPECT_EQ(takeFound(bus).size(), 1u);

    // The brackets are stripped and the host lower-cased. Port 17601 comes out as TLS here, as the
    // expected flag shows.
    post(ID_ADD_MANUAL_HUB, "[FE80::2]", 17601);
    EXPECT_EQ(takeFound(bus), (std::vector<Found>{{"fe80::2", 17601, true, "fe80::2:17601"}}));

    // Only the exact entry hub1:75 goes; hub1:7573 stays, since removal matches whole entries.
    post(ID_REMOVE_MANUAL_HUB, "hub1", 75);
    EXPECT_EQ(app.get("/Settings/ManualHubs"), "a:1,hub1:7573,fe80::2:17601");
    post(ID_REMOVE_MANUAL_HUB, "Hub1", 7573);
    post(ID_REMOVE_MANUAL_HUB, "fe80::2", 17601);
    EXPECT_EQ(app.get("/Settings/ManualHubs"), "a:1");
    // flushCount counts settings writes. Removing an unlisted hub must not add one.
    const int writes = app.flushCount();
    post(ID_REMOVE_MANUAL_HUB, "nothere", 1);
    EXPECT_EQ(app.flushCount(), writes);
}

// The service and the connection manager together: the listed hubs are
// connected, and removing one closes its connection and takes it off the list.
TEST(ManagerTest, RemovingAManualHubClosesItsConnection)
{
    FakeApplication app;
    app.setLong("/Transport/PingInterval", 1);
    // Two simulated servers on their own ports, both written into the manual hub list below.
    simserver::SimServer servers[2];
    for (auto& server : servers)
        ASSERT_TRUE(server.start());
    app.set("/Settings/ManualHubs", wxString::Format("127.0.0.1:%u,127.0.0.1:%u", servers[0].port(), servers[1].port()));
    DriverHolder driver{nullptr};
    // LookupServices::make is handed to the manager as its factory for lookup services.
    auto manager = std::make_unique<ConnectionManager>(&app, &driver, &LookupServices::make);
    // Made after the manager, so it sees the events the manager keeps.
    BusRecorder bus{ID_CONNECTION_CHANGED};
    // Destroys the manager and drains pending events on every exit, including an early ASSERT
    // return. This happens before the servers and app, declared earlier, are destroyed.
    struct End {
        std::unique_ptr<ConnectionManager>& manager;
        ~End()
        {
            manager.reset();
            wxTheApp->ProcessPendingEvents();
        }
    } end{manager};

    // Waits until at least two connection-changed events carry state 3, one for each listed
    // server.
    ASSERT_TRUE(pumpUntil(
        [&] {
            size_t in = 0;
            for (const ConnectionEvent& e : bus.payloads<ConnectionEvent>(ID_CONNECTION_CHANGED))
                in += e.state == 3;
            return in >= 2;
        },
        5s));
    HostPortPayload hub;
    hub.host = "127.0.0.1";
    hub.port = servers[0].port();
    // Posted without pumping: the pumpUntil below runs it. The manager must then drop to one
    // connection.
    eventbus::postPayload(ID_REMOVE_MANUAL_HUB, hub);
    ASSERT_TRUE(pumpUntil([&] { return manager->connectionCount() == 1; }, 5s));
    EXPECT_EQ(app.get("/Settings/ManualHubs"), wxString::Format("127.0.0.1:%u", servers[1].port()));
    // Server 0 sees its connection end while server 1 keeps exactly one.
    EXPECT_TRUE(servers[0].waitForDisconnections(1, 3s));
    EXPECT_EQ(servers[1].connections(), 1u);
}
