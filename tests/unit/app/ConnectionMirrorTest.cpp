/*
 * Checks the lock and the per-connection records that ConnectionMirror keeps, then the application
 * handlers that feed the mirror from the event bus. ThreadOwnedMutex lets one thread in at a time.
 * A second take by the owning thread fails at once without releasing anything, and only the owner
 * can release the lock. ConnectionMirror builds one record per connection id from connection
 * snapshots and lists each record's devices newest first. Its use-when-free, kicked-off and
 * pending-password lists are purged per connection, and device reports return the uses to make
 * when a device frees up, under a decision the caller passes. The last tests bind a
 * LocalApplication's handlers on the running app and drive them with posted events.
 */
#include "app/LocalApplication.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/DeviceOrder.h"
#include "core/DeviceRequest.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "devices/ConnectionMirror.h"
#include "devices/DeviceHandlers.h"
#include "core/QualifiedAddressPayload.h"
#include "devices/ConnectionMirror.h"
#include "devices/ThreadOwnedMutex.h"

#include "BusRecorder.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <wx/app.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// Builds a connection snapshot carrying only the fields these tests read; the state is the raw
// number the mirror compares.
ConnectionEvent snapshot(uint16_t id, int32_t state, const wxString& hostname = "", const wxString& name = "srv")
{
    ConnectionEvent e;
    e.connectionId = id;
    e.state = state;
    e.hostname = hostname;
    e.serverName = name;
    return e;
}

// Builds a device report for one address on one connection, with a product text so that a
// replacement in place can be seen.
DeviceEvent device(uint16_t id, uint32_t address, uint8_t state, const wxString& product = "P")
{
    DeviceEvent d;
    d.connectionId = id;
    d.address = address;
    d.state = state;
    d.product = product;
    return d;
}

// Addresses in the record's list order, or empty when the id has no record, so tests can check
// both membership and newest-first order.
std::vector<uint32_t> addresses(ConnectionMirror& mirror, uint16_t id)
{
    std::vector<uint32_t> out;
    if (ConnectionState* record = mirror.find(id))
        for (const DeviceEvent& d : record->devices)
            out.push_back(d.address);
    return out;
}

// Flattens any list whose entries have address and connectionId into pairs, so a purge can be
// compared as a whole.
template <class Entry>
std::vector<std::pair<uint32_t, uint16_t>> pairs(const std::list<Entry>& list)
{
    std::vector<std::pair<uint32_t, uint16_t>> out;
    for (const auto& e : list)
        out.emplace_back(e.address, e.connectionId);
    return out;
}

// A decision that never holds a free device back, so a free report always acts on the
// use-when-free list.
const ConnectionMirror::FreeDeviceDecision kNoRule = [](const DeviceEvent&, const ConnectionEvent&) { return false; };

}  // namespace

// ---- the lock --------------------------------------------------------------------

TEST(ThreadOwnedMutex, ASecondTakeByTheOwnerFailsAtOnceAndReleasesNothing)
{
    ThreadOwnedMutex mutex;
    // The first take succeeds; the owner's second take returns false at once instead of waiting on
    // itself.
    ASSERT_TRUE(mutex.lock());
    EXPECT_FALSE(mutex.lock());
    {
        // A Locker that did not take the lock must not release it when it leaves scope.
        ThreadOwnedMutex::Locker inner(mutex);
        EXPECT_FALSE(inner.tookIt());
    }
    // The inner scope released nothing: another thread still cannot take it.
    auto other = std::async(std::launch::async, [&] {
        ThreadOwnedMutex::Locker lock(mutex);
        return lock.tookIt();
    });
    // The other thread's Locker blocks while this thread still holds the lock, so a timeout after
    // 100 ms shows the inner scope left it held.
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_TRUE(mutex.heldByThisThread());
    // Once the owner releases, the waiting thread takes the lock and its Locker reports that it
    // did.
    EXPECT_TRUE(mutex.unlock());
    ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(other.get());
    EXPECT_FALSE(mutex.heldByThisThread());
}

TEST(ThreadOwnedMutex, OnlyTheOwnerReleasesIt)
{
    ThreadOwnedMutex mutex;
    // Releasing a lock nobody holds fails.
    EXPECT_FALSE(mutex.unlock());
    ASSERT_TRUE(mutex.lock());
    // A thread that does not own the lock can neither release it nor count as its holder, so the
    // future yields false.
    auto stranger = std::async(std::launch::async, [&] { return mutex.unlock() || mutex.heldByThisThread(); });
    ASSERT_EQ(stranger.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(stranger.get());
    EXPECT_TRUE(mutex.heldByThisThread());
    EXPECT_TRUE(mutex.unlock());
}

TEST(ThreadOwnedMutex, KeepsTwoThreadsApart)
{
    ThreadOwnedMutex mutex;
    long counter = 0;
    bool overlap = false;
    int inside = 0;
    // Each thread raises inside under the lock, and a value other than 1 means both were in the
    // section at once. The nested Locker must fail, and a total of 40000 shows no increment was
    // lost.
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            ThreadOwnedMutex::Locker lock(mutex);
            if (!lock.tookIt() || ++inside != 1)
                overlap = true;
            ++counter;
            ThreadOwnedMutex::Locker again(mutex);  // nested take inside the section
            if (again.tookIt())
                overlap = true;
            --inside;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(counter, 40000);
}

// ---- records -----------------------------------------------------------------------

TEST(ConnectionMirror, SnapshotsMakeRefreshAndDeleteTheRecord)
{
    ConnectionMirror mirror;
    // A snapshot of an unknown id with this state makes the record; the following snapshots with
    // states 1 and 3 refresh that same record.
    mirror.connectionChanged(snapshot(3, 4));
    ASSERT_NE(mirror.find(3), nullptr);
    mirror.connectionChanged(snapshot(3, 1));
    mirror.connectionChanged(snapshot(3, 3, "host3", "first"));
    ASSERT_TRUE(mirror.deviceChanged(device(3, 7, 3), kNoRule).empty());
    // The device and its port name survive the later refresh that renames the server.
    mirror.setComPortName(3, 7, "ttyUSB0");
    mirror.connectionChanged(snapshot(3, 3, "host3", "renamed"));

    ASSERT_EQ(mirror.states().size(), 1u);
    ConnectionState* record = mirror.find(3);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->event->serverName, "renamed");
    EXPECT_EQ(addresses(mirror, 3), std::vector<uint32_t>{7});
    ASSERT_NE(record->comPortName(7), nullptr);
    EXPECT_EQ(*record->comPortName(7), "ttyUSB0");

    // This state deletes the record, together with its devices and port names.
    mirror.connectionChanged(snapshot(3, 8));
    EXPECT_EQ(mirror.find(3), nullptr);
    // A later live snapshot starts empty.
    mirror.connectionChanged(snapshot(3, 4));
    EXPECT_TRUE(addresses(mirror, 3).empty());
}

TEST(ConnectionMirror, ClosingPurgesOnlyThatConnectionsListEntries)
{
    ConnectionMirror mirror;
    mirror.connectionChanged(snapshot(1, 3));
    mirror.connectionChanged(snapshot(2, 3));
    // Ids 1, 2, 1: the kicked-off and password lists take two id-1 entries each, and all of them
    // must leave on the purge.
    for (uint16_t id : {1, 2, 1}) {
        mirror.queueUseWhenFree(5, id, Asker::instance(), {});
        QualifiedAddressPayload kicked;
        kicked.address = 6;
        kicked.connectionId = id;
        mirror.kickedOffDevices().push_back(kicked);
        mirror.pendingPasswords().push_back({7, id, "pw"});
    }
    // Only entries with id 1 leave each list; those of id 2 stay.
    mirror.connectionChanged(snapshot(1, 8));
    using P = std::vector<std::pair<uint32_t, uint16_t>>;
    EXPECT_EQ(pairs(mirror.useWhenFreeDevices()), (P{{5, 2}}));
    EXPECT_EQ(pairs(mirror.kickedOffDevices()), (P{{6, 2}}));
    ASSERT_EQ(mirror.pendingPasswords().size(), 1u);
    EXPECT_EQ(mirror.pendingPasswords().front().connectionId, 2);

    // A closed snapshot of an id without a record still purges.
    mirror.queueUseWhenFree(9, 4, Asker::instance(), {});
    // Id 4 has no record, yet this snapshot still removes its queued entry and makes no record.
    mirror.connectionChanged(snapshot(4, 8));
    EXPECT_EQ(pairs(mirror.useWhenFreeDevices()), (P{{5, 2}}));
    EXPECT_EQ(mirror.find(4), nullptr);
    ASSERT_NE(mirror.find(2), nullptr);
}

TEST(ConnectionMirror, DevicesAreListedNewestFirstAndReplacedInPlace)
{
    ConnectionMirror mirror;
    // No record for id 1 yet, so the report is dropped and no uses come back.
    EXPECT_TRUE(mirror.deviceChanged(device(1, 10, 1), kNoRule).empty());  // no record yet: dropped
    mirror.connectionChanged(snapshot(1, 3));
    EXPECT_TRUE(addresses(mirror, 1).empty());

    // New addresses go to the front: 10, 11, 12 are listed as 12, 11, 10.
    for (uint32_t a : {10u, 11u, 12u})
        mirror.deviceChanged(device(1, a, 1), kNoRule);
    EXPECT_EQ(addresses(mirror, 1), (std::vector<uint32_t>{12, 11, 10}));
    // A known address is overwritten where it stands, so the order stays while product and state
    // change.
    mirror.deviceChanged(device(1, 11, 3, "again"), kNoRule);
    EXPECT_EQ(addresses(mirror, 1), (std::vector<uint32_t>{12, 11, 10}));
    EXPECT_EQ(mirror.findDevice(1, 11)->product, "again");
    EXPECT_EQ(mirror.findDevice(1, 11)->state, 3);

    // A device of another connection id never lands in this record.
    mirror.deviceChanged(device(2, 10, 1), kNoRule);
    // Id 2 has no record, so the report is dropped rather than filed under id 1.
    EXPECT_EQ(mirror.findDevice(2, 10), nullptr);

    // State 0: unknown device changes nothing; known one leaves with its port name.
    mirror.deviceChanged(device(1, 99, 0), kNoRule);
    EXPECT_EQ(addresses(mirror, 1), (std::vector<uint32_t>{12, 11, 10}));
    mirror.setComPortName(1, 11, "ttyACM0");
    // State 0 for a listed device removes it and its port name.
    mirror.deviceChanged(device(1, 11, 0), kNoRule);
    EXPECT_EQ(addresses(mirror, 1), (std::vector<uint32_t>{12, 10}));
    EXPECT_EQ(mirror.find(1)->comPortName(11), nullptr);
}

TEST(ConnectionMirror, FreeAndInUseReportsDriveTheUseWhenFreeList)
{
    // Per case: the reported state of device 5, whether the decision covers it, whether uses come
    // back, how many device-5 entries remain and whether its port name stays.
    struct Case {
        const char* name;
        uint8_t state;
        bool ruleCovers;
        bool expectUse;
        size_t entriesLeft;
        bool portNameKept;
    };
    const Case cases[] = {
        {"in use takes the entry, no use", 3, false, false, 0, true},
        {"free without rule takes the entry and uses", 1, false, true, 0, false},
        {"free with rule leaves the entries", 1, true, false, 2, false},
        {"in use without bit 1 triggers nothing", 2, false, false, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionMirror mirror;
        mirror.connectionChanged(snapshot(1, 3, "h", "lab"));
        mirror.deviceChanged(device(1, 5, 3), kNoRule);
        mirror.setComPortName(1, 5, "ttyUSB1");
        // A device is on the list once per asker however often a server
        // says "wait", each asker's answers with it.
        mirror.queueUseWhenFree(5, 1, Asker::user(65534), {7});
        // Queuing the same asker again for device 5 merges into its entry and appends the tag, so
        // {7} and {8} become {7, 8}. With the instance's entry and device 6's entry that makes
        // three entries.
        mirror.queueUseWhenFree(5, 1, Asker::user(65534), {8});
        mirror.queueUseWhenFree(5, 1, Asker::instance(), {9});
        mirror.queueUseWhenFree(6, 1, Asker::instance(), {});
        ASSERT_EQ(mirror.useWhenFreeDevices().size(), 3u);
        int decisions = 0;
        // Counts calls and checks that it gets the reported device and its connection's snapshot;
        // it is asked only for a free report.
        auto decide = [&](const DeviceEvent& d, const ConnectionEvent& e) {
            ++decisions;
            EXPECT_EQ(d.address, 5u);
            EXPECT_EQ(e.serverName, "lab");
            return c.ruleCovers;
        };
        // Traced for state 1 without a rule: one decision, both device-5 entries taken, two uses
        // returned in queue order, device 6's entry left, port name dropped. With the rule the
        // entries stay and no uses return. State 3 takes the entries without uses and keeps the
        // name, and state 2 changes nothing.
        const std::vector<ConnectionMirror::UseWhenFree> uses = mirror.deviceChanged(device(1, 5, c.state), decide);
        EXPECT_EQ(!uses.empty(), c.expectUse);
        if (!uses.empty()) {
            ASSERT_EQ(uses.size(), 2u) << "a use for each asker the server made wait, in order";
            EXPECT_EQ(uses[0].asker, Asker::user(65534));
            EXPECT_EQ(uses[0].answerTags, (std::vector<long>{7, 8}));
            EXPECT_EQ(uses[1].asker, Asker::instance());
        }
        EXPECT_EQ(decisions, c.state == 1 ? 1 : 0);
        size_t left = 0;
        for (const auto& e : mirror.useWhenFreeDevices())
            left += e.address == 5 ? 1 : 0;
        EXPECT_EQ(left, c.entriesLeft);
        EXPECT_EQ(mirror.useWhenFreeDevices().size(), c.entriesLeft + 1);  // the other device's entry stays
        EXPECT_EQ(mirror.find(1)->comPortName(5) != nullptr, c.portNameKept);
    }
}

TEST(ConnectionMirror, LooksUpByServerNameAndHostNameExactly)
{
    ConnectionMirror mirror;
    // Id 1 has an empty host name, yet an empty query finds nothing.
    mirror.connectionChanged(snapshot(1, 3, "", "NoHost"));
    mirror.connectionChanged(snapshot(2, 3, "Lab.local", "Lab"));
    mirror.connectionChanged(snapshot(3, 3, "lab.local", "Lab"));

    struct Case {
        wxString host;
        bool found;
        uint16_t id;
    };
    // Host names match exactly, so a case difference or a leading space misses; on a miss id stays
    // 0.
    for (const Case& c : {Case{"Lab.local", true, 2}, Case{"lab.local", true, 3}, Case{"LAB.LOCAL", false, 0},
                          Case{"", false, 0}, Case{" lab.local", false, 0}}) {
        uint16_t id = 0;
        EXPECT_EQ(mirror.connectionIdByHostName(c.host, id), c.found) << c.host;
        EXPECT_EQ(id, c.id) << c.host;
    }
    // The find look-ups are made while this thread holds the mirror's lock.
    ThreadOwnedMutex::Locker lock(mirror.mutex());
    ASSERT_NE(mirror.findByServerName("Lab"), nullptr);
    // Ids 2 and 3 share the server name "Lab"; the look-up yields 2, the record made first.
    EXPECT_EQ(mirror.findByServerName("Lab")->event->connectionId, 2);
    EXPECT_EQ(mirror.findByServerName("lab"), nullptr);
    // Look-ups that lock by themselves work while the caller holds the lock.
    uint16_t id = 0;
    // The self-locking look-up still succeeds while the lock is held, because its own take fails
    // at once, and the outer Locker keeps the lock afterwards.
    EXPECT_TRUE(mirror.connectionIdByHostName("lab.local", id));
    EXPECT_TRUE(lock.tookIt());
}

// A server that dialled in chose its names and its address itself. A name
// it shares with a connection this client made (a listed hub, a server
// found by lookup) resolves to that connection, whatever the ids; a name
// only dial-ins have resolves to them.
TEST(ConnectionMirror, ANameADialInSharesIsTheConnectionTheClientMade)
{
    ConnectionMirror mirror;
    // Every connection is live (state 3); dialledIn, host and port are set on top of the snapshot.
    auto connect = [&](uint16_t id, bool dialledIn, const wxString& host, int32_t port, const wxString& hostname,
                       const wxString& name) {
        ConnectionEvent e = snapshot(id, 3, hostname, name);
        e.dialledIn = dialledIn;
        e.host = host;
        e.port = port;
        mirror.connectionChanged(e);
    };
    // The peers dialled in before the hubs came up, so they have the lower ids.
    connect(1, true, "127.0.0.1", 40001, "roothub", "RootHub");
    connect(2, true, "127.0.0.1", 40002, "peeronly", "PeerOnly");
    // Ids 1 and 3 share both host name and server name, but only 3 was made by this client, so
    // both name look-ups resolve to 3.
    connect(3, false, "127.0.0.1", 17602, "roothub", "RootHub");
    connect(4, false, "127.0.0.1", 7575, "second", "Second");
    connect(5, false, "10.0.0.5", 17602, "found", "Found");

    struct Case {
        const char* text;
        uint16_t byHostName;  // 0: none
        uint16_t byServerName;
        std::vector<uint16_t> byHubText;
    };
    const Case cases[] = {
        {"roothub", 3, 0, {}},
        {"RootHub", 0, 3, {}},
        {"peeronly", 2, 0, {}},
        {"PeerOnly", 0, 2, {}},
        // Without a port a hub text names every server of its address.
        {"127.0.0.1", 0, 0, {3, 4}},
        {"127.0.0.1:17602", 0, 0, {3}},
        {"127.0.0.1:40002", 0, 0, {2}},
        {"10.0.0.5", 0, 0, {5}},
        {"10.0.0.9", 0, 0, {}},
    };
    ThreadOwnedMutex::Locker lock(mirror.mutex());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ConnectionState* byHost = mirror.findByHostName(c.text);
        // 0 stands for no record, so a miss and an expected 0 compare alike.
        EXPECT_EQ(byHost ? byHost->event->connectionId : 0, c.byHostName);
        const ConnectionState* byName = mirror.findByServerName(c.text);
        EXPECT_EQ(byName ? byName->event->connectionId : 0, c.byServerName);
        std::vector<uint16_t> byHub;
        for (const ConnectionState* record : mirror.findByHubText(c.text))
            byHub.push_back(record->event->connectionId);
        EXPECT_EQ(byHub, c.byHubText);
    }
    uint16_t id = 0;
    // The self-locking host-name look-up also prefers the client-made connection 3 over dial-in 1.
    EXPECT_TRUE(mirror.connectionIdByHostName("roothub", id));
    EXPECT_EQ(id, 3);
}

// ---- the application's handlers -------------------------------------------------------

namespace {
class BoundApplication : public LocalApplication {
public:
    // Binds the application's handlers on the running app at construction and unbinds them on
    // destruction, so none outlives the object.
    BoundApplication()
    {
        app_ = wxTheApp;
        bindHandlers();
    }
    ~BoundApplication() override { unbindHandlers(); }

    // Whether a use finds a client driver; none is ever started.
    bool driver = false;

protected:
    // The use requests this test causes must not start a real driver.
    bool ensureClientDriver() override { return driver; }
};

// Bound after the application, so it runs before its handlers.
class EarlierHandler : public wxEvtHandler {
public:
    explicit EarlierHandler(ConnectionMirror& mirror) : mirror_(mirror)
    {
        wxTheApp->Bind(wxEVT_THREAD, &EarlierHandler::onEvent, this, ID_CONNECTION_CHANGED);
    }
    ~EarlierHandler() override { wxTheApp->Unbind(wxEVT_THREAD, &EarlierHandler::onEvent, this, ID_CONNECTION_CHANGED); }
    std::vector<bool> recordSeen;

private:
    void onEvent(wxThreadEvent& event)
    {
        // Skipped so that the application's handler for the same event still runs after this one.
        event.Skip();
        ThreadOwnedMutex::Locker lock(mirror_.mutex());
        // Records, under the mirror's lock, whether connection 9's record exists before the
        // application handles the snapshot: false for the first snapshot, which makes it, and true
        // for the second.
        recordSeen.push_back(mirror_.find(9) != nullptr);
    }
    ConnectionMirror& mirror_;
};
}  // namespace

TEST(ConnectionMirror, ApplicationHandlersRunLastAndAskForUseWhenFree)
{
    BoundApplication application;
    application.driver = true;
    // Made after the application and before any event is posted, so it sees both snapshots.
    EarlierHandler earlier(application.connectionMirror());
    BusRecorder bus{ID_PERFORM_USE_DEVICE};

    // States 4 then 3 make and refresh connection 9; device 4 is reported free, so the use request
    // is performed at once.
    eventbus::postPayload(ID_CONNECTION_CHANGED, snapshot(9, 4, "host9"));
    eventbus::postPayload(ID_CONNECTION_CHANGED, snapshot(9, 3, "host9"));
    eventbus::postPayload(ID_DEVICE_CHANGED, device(9, 4, 1));
    eventbus::postPayload(ID_USE_DEVICE, DeviceRequest(DeviceRequest::Kind::Use, Asker::user(1000), 4, 9));
    wxTheApp->ProcessPendingEvents();
    ASSERT_EQ(bus.count(ID_PERFORM_USE_DEVICE), 1u);
    // The server says to wait: without a use awaiting it, a second "wait" parks nothing.
    QualifiedAddressPayload wait;
    wait.address = 4;
    wait.connectionId = 9;
    // The first wait parks the use just performed; the second finds no use awaiting it and parks
    // nothing.
    eventbus::postPayload(ID_QUEUE_USE_WHEN_FREE, wait);
    eventbus::postPayload(ID_QUEUE_USE_WHEN_FREE, wait);
    // The in-use report takes the parked entry without making a use, which leaves the list empty.
    eventbus::postPayload(ID_DEVICE_CHANGED, device(9, 4, 3));
    wxTheApp->ProcessPendingEvents();
    ASSERT_EQ(application.connectionMirror().useWhenFreeDevices().size(), 0u) << "taken by the in-use report";
    // A second use, then one wait that parks it, then a free report that asks for it again: three
    // performed uses in all.
    eventbus::postPayload(ID_USE_DEVICE, DeviceRequest(DeviceRequest::Kind::Use, Asker::user(1000), 4, 9));
    eventbus::postPayload(ID_QUEUE_USE_WHEN_FREE, wait);
    eventbus::postPayload(ID_DEVICE_CHANGED, device(9, 4, 1));
    wxTheApp->ProcessPendingEvents();

    EXPECT_EQ(earlier.recordSeen, (std::vector<bool>{false, true}));
    auto uses = bus.payloads<DeviceOrder>(ID_PERFORM_USE_DEVICE);
    ASSERT_EQ(uses.size(), 3u) << "the free report asks again for whoever waits";
    EXPECT_EQ(uses[2].address(), 4u);
    EXPECT_EQ(uses[2].connectionId(), 9);
    EXPECT_TRUE(application.connectionMirror().useWhenFreeDevices().empty());

    // This state deletes connection 9's record.
    eventbus::postPayload(ID_CONNECTION_CHANGED, snapshot(9, 8));
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(application.connectionMirror().find(9), nullptr);
}

// A server that reports ever new devices fills one connection's list up to
// the bound and no further; the first one over it is logged once, and the
// listed devices still change and leave as before.
TEST(ConnectionMirror, KeepsAtMostTheBoundOfDevicesPerConnection)
{
    ConnectionMirror mirror;
    mirror.connectionChanged(snapshot(1, 3));
    mirror.connectionChanged(snapshot(2, 3));
    // The per-connection cap, which the expected log text below gives as 4096.
    const uint32_t bound = ConnectionState::kMaxDevices;
    LogCapture log;
    // bound + 10 new addresses: the first bound are listed, the rest are dropped, and only the
    // first dropped one is logged.
    for (uint32_t a = 1; a <= bound + 10; ++a)
        mirror.deviceChanged(device(1, a, 1), kNoRule);
    ConnectionState* record = mirror.find(1);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->devices.size(), bound);
    EXPECT_EQ(record->findDevice(bound + 1, 1), nullptr);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Connection 1 reports more than 4096 devices; device 4097 and "
                                                     "further ones are dropped"}));

    // A listed one is replaced in place; one that leaves makes room.
    mirror.deviceChanged(device(1, 7, 3, "again"), kNoRule);
    // Address 7 is already listed, so its report replaces it even with the list at the cap.
    EXPECT_EQ(record->findDevice(7, 1)->product, "again");
    mirror.deviceChanged(device(1, 7, 0), kNoRule);
    EXPECT_EQ(record->findDevice(7, 1), nullptr);
    // After 7 left, the list holds bound - 1, so this new address fits and goes to the front, and
    // the size is back at bound.
    mirror.deviceChanged(device(1, bound + 20, 1), kNoRule);
    EXPECT_NE(record->findDevice(bound + 20, 1), nullptr);
    EXPECT_EQ(addresses(mirror, 1).front(), bound + 20);
    EXPECT_EQ(record->devices.size(), bound);
    // Another connection has a bound of its own.
    mirror.deviceChanged(device(2, 1, 1), kNoRule);
    // Connection 2 counts on its own, so its first device is listed although connection 1 is full.
    EXPECT_EQ(addresses(mirror, 2), std::vector<uint32_t>{1});
}
