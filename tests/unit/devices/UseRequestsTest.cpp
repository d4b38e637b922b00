/*
 * Drives UseRequests through the event bus of a DeviceTestApplication. A test posts ID_USE_DEVICE,
 * ID_STOP_USING_DEVICE, ID_STOP_USING_ALL_LOCAL or ID_STOP_USING_ALL, and a BusRecorder captures
 * the ID_PERFORM_* requests that go on toward the server. Hooks configured under /Events run shell
 * commands that append a mark to a "hooks" file in the ScratchDir, so that file shows which hooks
 * ran and in what order. Because hooks run off the main thread, tests pump events until the
 * expected request appears, or for a short time when none should. Other checks read back the
 * /AutoShare rules a stop switches off.
 */
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/QualifiedAddressPayload.h"
#include "core/StringPayload.h"
#include "core/HookAsker.h"
#include "devices/UseRequests.h"

#include "BusRecorder.h"
#include "DeviceTestApplication.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {
using Posted = std::vector<std::pair<uint32_t, uint16_t>>;

// Builds the payload naming a device by address on a connection, which every use and stop post
// here carries.
QualifiedAddressPayload qualified(uint32_t address, uint16_t connectionId)
{
    QualifiedAddressPayload p;
    p.address = address;
    p.connectionId = connectionId;
    return p;
}

// Lists each recorded payload of that event id as (address, connection), in recorded order, so a
// test can compare exactly what was posted.
Posted posted(const BusRecorder& bus, int id)
{
    Posted out;
    for (const auto& p : bus.payloads<QualifiedAddressPayload>(id))
        out.emplace_back(p.address, p.connectionId);
    return out;
}

// Shell command for a hook: echo appends the mark and a newline to the scratch file, so one run of
// the "bind" hook reads back as "bind\n".
std::string hook(const ScratchDir& dir, const char* mark)
{
    return std::string("echo ") + mark + " >> " + dir.file("hooks");
}
}  // namespace

TEST(UseRequests, UseAsksTheServerOnlyForAListedDeviceWithADriver)
{
    struct Case {
        const char* name;
        bool driver;
        uint16_t connectionId;
        uint32_t address;
        bool posts;
    };
    // Only device 5 on connection 1 is set up, so address 6 and connection 2 find nothing. With
    // driverAvailable false the request goes no further. driverStarts must be 1 in every case,
    // whether or not the request is posted.
    const Case cases[] = {
        {"listed device", true, 1, 5, true},
        {"address not listed", true, 1, 6, false},
        {"connection not recorded", true, 2, 5, false},
        {"driver cannot be made", false, 1, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ASSERT_TRUE(dir.valid());
        DeviceTestApplication application(dir);
        application.driverAvailable = c.driver;
        application.addConnection(1, "Office");
        application.addDevice(1, 5, 3, false);  // held by another client: the server decides
        application.writeConfigString("/Events/onClientBeforeBind.Office", hook(dir, "bind"));
        BusRecorder bus{ID_PERFORM_USE_DEVICE};

        eventbus::postPayload(ID_USE_DEVICE, qualified(c.address, c.connectionId));
        // The hook runs off the main thread; the request follows it.
        pumpUntil([&] { return bus.count(ID_PERFORM_USE_DEVICE) != 0; }, c.posts ? 5s : 200ms);

        EXPECT_EQ(application.driverStarts, 1);
        EXPECT_EQ(posted(bus, ID_PERFORM_USE_DEVICE), c.posts ? (Posted{{c.address, c.connectionId}}) : Posted{});
        // The before-bind hook for the server "Office" runs exactly once, and only when the
        // request is posted.
        EXPECT_EQ(dir.read("hooks"), c.posts ? "bind\n" : "");
    }
}

// While a use's hook runs, the main thread goes on, and what changed by the
// time the hook ends decides whether the request still goes.
TEST(UseRequests, TheRequestFollowsItsHookOnlyToTheDeviceItWasFor)
{
    enum Change { Nothing, DeviceGone, ConnectionReplaced, StopAsked, StopAskedByRoot };
    struct Case {
        const char* name;
        Change change;
        int useRequests;
        int stopRequests;
    };
    // With nothing changed, one use request follows the hook. If the device is gone, or id 1 now
    // belongs to a newer connection, the finished hook posts nothing. A stop from the same other
    // user meanwhile posts a stop and cancels the waiting use. A stop from root posts too but
    // leaves the use to go ahead.
    const Case cases[] = {
        {"nothing changed", Nothing, 1, 0},
        {"device gone", DeviceGone, 0, 0},
        {"connection id now another connection's", ConnectionReplaced, 0, 0},
        {"given back meanwhile", StopAsked, 0, 1},
        // Root's request neither replaces nor waits for another user's.
        {"given back by root meanwhile", StopAskedByRoot, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ASSERT_TRUE(dir.valid());
        DeviceTestApplication application(dir);
        application.addConnection(1, "Office");
        application.addDevice(1, 5, 3, true);
        // Runs until the test lets it end (bounded).
        application.writeConfigString("/Events/onClientBeforeBind.Office",
                                      "echo started > " + dir.file("started") + "; i=0; while [ ! -e " +
                                          dir.file("go") + " ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done");
        // Both requests are recorded, so a case can show that a stop went out while the use was
        // still waiting on its hook.
        BusRecorder bus{ID_PERFORM_USE_DEVICE, ID_PERFORM_STOP_USING_DEVICE};

        const auto start = std::chrono::steady_clock::now();
        // The int beside the payload carries who asked, here another user.
        eventbus::postPayload(ID_USE_DEVICE, qualified(5, 1), static_cast<int>(HookAsker::OtherUser));
        ASSERT_TRUE(pumpUntil([&] { return dir.exists("started"); }, 5s));
        // The hook must start well within its bounded wait, showing the use is not held back
        // before its hook runs.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        switch (c.change) {
        case Nothing:
            break;
        case DeviceGone:
            // Re-adding address 5 with 0 in place of 3 clears the bits that made it a device to
            // act on.
            application.addDevice(1, 5, 0, true);
            break;
        case ConnectionReplaced: {
            // An event with state 8 is sent for id 1 and the connection and device are added
            // again. A copy of the new event with a different transportId is then sent, so id 1
            // now names another connection than the one the hook started for.
            ConnectionEvent gone;
            gone.connectionId = 1;
            gone.state = 8;
            application.connectionMirror().connectionChanged(gone);
            application.addConnection(1, "Office");
            application.addDevice(1, 5, 3, true);
            ConnectionEvent newer;
            {
                // The mirror's mutex is held only while the event is copied out of its entry.
                ThreadOwnedMutex::Locker lock(application.connectionMirror().mutex());
                newer = *application.connectionMirror().find(1)->event;
            }
            newer.transportId.fill(0x42);
            application.connectionMirror().connectionChanged(newer);
            break;
        }
        case StopAsked:
        case StopAskedByRoot:
            eventbus::postPayload(ID_STOP_USING_DEVICE, qualified(5, 1),
                                  static_cast<int>(c.change == StopAsked ? HookAsker::OtherUser : HookAsker::Instance));
            // The stop must go out before the hook ends, so it does not wait behind the pending
            // use.
            ASSERT_TRUE(pumpUntil([&] { return bus.count(ID_PERFORM_STOP_USING_DEVICE) == 1; }, 5s));
            break;
        }
        // Creating the "go" file ends the hook's wait loop.
        std::ofstream(dir.file("go")).put('\n');
        // The wait is long when a use is expected and short when the test only shows that none
        // comes.
        pumpUntil([&] { return bus.count(ID_PERFORM_USE_DEVICE) != 0; }, c.useRequests != 0 ? 8s : 1500ms);
        EXPECT_EQ(static_cast<int>(bus.count(ID_PERFORM_USE_DEVICE)), c.useRequests);
        EXPECT_EQ(static_cast<int>(bus.count(ID_PERFORM_STOP_USING_DEVICE)), c.stopRequests);
        // Who asked goes with each request to the server.
        for (const wxThreadEvent* use : bus.of(ID_PERFORM_USE_DEVICE))
            EXPECT_EQ(hookAskerOf(use->GetInt()), HookAsker::OtherUser);
        for (const wxThreadEvent* stop : bus.of(ID_PERFORM_STOP_USING_DEVICE))
            EXPECT_EQ(hookAskerOf(stop->GetInt()), c.change == StopAsked ? HookAsker::OtherUser : HookAsker::Instance);
    }
}

TEST(UseRequests, StopUsingSwitchesOffOnlyRulesHoldingOneForADeviceOfOurs)
{
    enum Device { Ours, Theirs, Unlisted, NoConnection };
    struct Case {
        const char* name;
        Device device;
        bool admin;
        bool daemon;
        bool posts;
        bool hookRuns;
        bool rulesOff;
    };
    // A device is ours when added with the ownership flag set. The stop is posted for our device,
    // and for another client's device only with admin or daemon. For an unlisted device or a
    // missing connection, admin or daemon still gets the request posted but no hook runs. Rules
    // are switched off only when the device is ours.
    const Case cases[] = {
        {"ours", Ours, false, false, true, true, true},
        {"ours, admin", Ours, true, false, true, true, true},
        {"another client's", Theirs, false, false, false, false, false},
        {"another client's, admin", Theirs, true, false, true, true, false},
        {"another client's, daemon", Theirs, false, true, true, true, false},
        {"not listed", Unlisted, false, false, false, false, false},
        {"not listed, admin", Unlisted, true, false, true, false, false},
        {"no connection", NoConnection, false, false, false, false, false},
        {"no connection, daemon", NoConnection, false, true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ASSERT_TRUE(dir.valid());
        DeviceTestApplication application(dir);
        application.setAdmin(c.admin);
        application.setDaemon(c.daemon);
        application.addConnection(1, "lab");
        if (c.device != Unlisted)
            application.addDevice(1, 5, 3, c.device == Ours, 0x0403, 0x0001, "SER");
        // Connection 9 is never added.
        const uint16_t connectionId = c.device == NoConnection ? 9 : 1;

        // Qualified by name: the server's name, whatever the device's serial.
        const wxString before[][2] = {{"/AutoShare/All", "1"},
                                      {"/AutoShare/lab", "true"},
                                      {"/AutoShare/lab.1.1027.5", "1"},
                                      {"/AutoShare/lab.1.1027", "0"}};
        // After the stop, rules holding "1" become "0", but "true" stays as it was, "0" stays "0",
        // and the port rule "/AutoShare/lab.5" is never created.
        for (const auto& kv : before)
            application.writeConfigString(kv[0], kv[1]);
        // Only the first existing before-unbind key runs.
        application.writeConfigString("/Events/onClientBeforeUnbind.0403.0001", hook(dir, "second"));
        // The key naming vendor, product, address and server is the one expected to run: the hooks
        // file must read "first" alone.
        application.writeConfigString("/Events/onClientBeforeUnbind.0403.0001.5.lab", hook(dir, "first"));
        BusRecorder bus{ID_PERFORM_STOP_USING_DEVICE};

        eventbus::postPayload(ID_STOP_USING_DEVICE, qualified(5, connectionId));
        pumpUntil([&] { return bus.count(ID_PERFORM_STOP_USING_DEVICE) != 0; }, c.posts ? 5s : 200ms);

        EXPECT_EQ(posted(bus, ID_PERFORM_STOP_USING_DEVICE), c.posts ? (Posted{{5, connectionId}}) : Posted{});
        EXPECT_EQ(dir.read("hooks"), c.hookRuns ? "first\n" : "");
        EXPECT_EQ(application.readConfigString("/AutoShare/All", "?"), c.rulesOff ? "0" : "1");
        EXPECT_EQ(application.readConfigString("/AutoShare/lab.1.1027.5", "?"), c.rulesOff ? "0" : "1");
        EXPECT_EQ(application.readConfigString("/AutoShare/lab", "?"), "true");
        EXPECT_EQ(application.readConfigString("/AutoShare/lab.1.1027", "?"), "0");
        wxString absent;
        // queryConfigString reports whether the key exists, so this proves the stop did not write
        // the port rule at all.
        EXPECT_FALSE(application.queryConfigString("/AutoShare/lab.5", absent));
    }
}

TEST(UseRequests, StopUsingBuildsRuleKeysFromTheDevicesSerialAndEscapesTheQualifier)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.valid());
    DeviceTestApplication application(dir);
    application.setQualifying(false, false);
    application.addConnection(1, "lab", "host", 17602, "CONN-SERIAL");
    // The serial is a path that would climb out of /AutoShare. The rule key built from it must
    // escape each slash as %2F, so only "/AutoShare/..%2FGeneral%2FAdminMode" is switched off and
    // /General/AdminMode stays 1.
    application.addDevice(1, 5, 3, true, 0x0403, 0x0001, "../General/AdminMode");
    application.writeConfigString("/AutoShare/..%2FGeneral%2FAdminMode", "1");
    application.writeConfigString("/General/AdminMode", "1");

    eventbus::postPayload(ID_STOP_USING_DEVICE, qualified(5, 1));
    // No hook is set, and the test expects the rule written after one pass over pending events.
    wxTheApp->ProcessPendingEvents();

    EXPECT_EQ(application.readConfigString("/AutoShare/..%2FGeneral%2FAdminMode", "?"), "0");
    EXPECT_EQ(application.readConfigString("/General/AdminMode", "?"), "1");
}

TEST(UseRequests, StopUsingAllLocalStopsOnlyOurUsableDevicesWithoutHooks)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.valid());
    DeviceTestApplication application(dir);
    application.addConnection(1, "one");
    application.addConnection(2, "two");
    application.writeConfigString("/Events/onClientBeforeUnbind.one", hook(dir, "x"));
    application.writeConfigString("/AutoShare/All", "1");
    BusRecorder bus{ID_PERFORM_STOP_USING_DEVICE};

    // Device 4 is held by another client and device 8 has bit 1 clear, so the first stop-all-local
    // must post nothing.
    application.addDevice(1, 4, 3, false);
    application.addDevice(2, 8, 2, true);  // bit 1 clear: nothing to act on
    eventbus::post(ID_STOP_USING_ALL_LOCAL);
    wxTheApp->ProcessPendingEvents();
    EXPECT_TRUE(posted(bus, ID_PERFORM_STOP_USING_DEVICE).empty());

    // One usable device of ours on each connection: each is stopped once. The hook for "one" does
    // not run, and the All rule stays 1, so stop-all-local switches off no rules.
    application.addDevice(1, 5, 3, true);
    application.addDevice(2, 5, 3, true);
    eventbus::post(ID_STOP_USING_ALL_LOCAL);
    wxTheApp->ProcessPendingEvents();
    const Posted got = posted(bus, ID_PERFORM_STOP_USING_DEVICE);
    using Pairs = std::set<std::pair<uint32_t, uint16_t>>;
    EXPECT_EQ(Pairs(got.begin(), got.end()), (Pairs{{5, 1}, {5, 2}}));
    EXPECT_EQ(got.size(), 2u);
    EXPECT_FALSE(dir.exists("hooks"));
    EXPECT_EQ(application.readConfigString("/AutoShare/All", "?"), "1");
}

TEST(UseRequests, StopUsingAllMatchesTheHubText)
{
    struct Case {
        const char* hub;
        std::set<uint16_t> connections;
    };
    // Read as "MANUAL HUB ADD" reads them, so the text that added a hub
    // names the connection made for it.
    const Case cases[] = {
        {"", {1, 2, 3, 4, 5}},
        {"0123456789-0123456789", {}},  // a relay hub id
        {"hub.lan:17602", {1}},
        {"hub.lan", {1, 2}},
        {"hub.lan:1760x", {}},
        {"hub.lan:", {}},
        {"HUB.lan", {1, 2}},
        {"fe80::1", {3}},  // a bare IPv6 address has no port
        {"fe80::1:17602", {}},
        {"[fe80::1]:17602", {3}},
        {"[::1]:7576", {4}},
        {"[::1]:7575", {}},
        {" [::1] ", {4}},
        {"LOCALHOST:7575", {5}},
        {"LocalHost", {5}},
        {"localhost:7576", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hub);
        ScratchDir dir;
        ASSERT_TRUE(dir.valid());
        DeviceTestApplication application(dir);
        // Connections 1 and 2 share hub.lan and differ only by port. An empty text stops them all,
        // and a host alone matches any port. Host names match regardless of case, and surrounding
        // spaces are trimmed. An IPv6 address takes a port only inside brackets, so
        // "fe80::1:17602" matches nothing.
        application.addConnection(1, "a", "hub.lan", 17602);
        application.addConnection(2, "b", "hub.lan", 17603);
        application.addConnection(3, "c", "fe80::1", 17602);
        // The hosts the manual lookup connects for "[::1]:7576" and "LOCALHOST:7575".
        application.addConnection(4, "d", "::1", 7576);
        application.addConnection(5, "e", "localhost", 7575);
        for (uint16_t id : {1, 2, 3, 4, 5}) {
            application.addDevice(id, 7, 3, false);  // bound elsewhere: stopped all the same
            application.addDevice(id, 8, 2, false);  // nothing to act on
        }
        application.writeConfigString("/Events/onClientBeforeUnbind.a", hook(dir, "x"));
        BusRecorder bus{ID_PERFORM_STOP_USING_DEVICE};
        // The hub text travels as a StringPayload, as a typed command would.
        StringPayload text;
        text.string = c.hub;

        eventbus::postPayload(ID_STOP_USING_ALL, text);
        wxTheApp->ProcessPendingEvents();

        std::set<uint16_t> stopped;
        for (const auto& p : posted(bus, ID_PERFORM_STOP_USING_DEVICE)) {
            // Only device 7 of each matching connection may be stopped, and device 8 never.
            EXPECT_EQ(p.first, 7u);
            stopped.insert(p.second);
        }
        EXPECT_EQ(stopped, c.connections);
        // The count guards against a connection being stopped twice, which the set comparison
        // alone would hide.
        EXPECT_EQ(bus.count(ID_PERFORM_STOP_USING_DEVICE), c.connections.size());
        EXPECT_FALSE(dir.exists("hooks"));
    }
}

// The rules that hold a device are switched off in one save: when the file
// refuses it, none of them is off, in memory or in the file, and the device
// is kept.
TEST(UseRequests, StopUsingSwitchesItsRulesOffInOneSaveOrKeepsTheDevice)
{
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the hub rule refused" : "saved");
        ScratchDir dir;
        ASSERT_TRUE(dir.valid());
        DeviceTestApplication application(dir);
        application.addConnection(1, "lab");
        application.addDevice(1, 5, 3, true, 0x0403, 0x0001, "SER");
        application.writeConfigString("/AutoShare/lab.1.1027.5", "1");
        application.writeConfigString("/AutoShare/lab", "1");
        // refusedKey makes the application refuse writes of that key, the hub rule here, so the
        // single save fails.
        if (refused)
            application.refusedKey = "/AutoShare/lab";
        BusRecorder bus{ID_PERFORM_STOP_USING_DEVICE};

        eventbus::postPayload(ID_STOP_USING_DEVICE, qualified(5, 1));
        pumpUntil([&] { return bus.count(ID_PERFORM_STOP_USING_DEVICE) != 0; }, refused ? 200ms : 5s);

        EXPECT_EQ(posted(bus, ID_PERFORM_STOP_USING_DEVICE), refused ? Posted{} : (Posted{{5, 1}}));
        const wxString on = refused ? "1" : "0";
        EXPECT_EQ(application.readConfigString("/AutoShare/lab.1.1027.5", "?"), on);
        EXPECT_EQ(application.readConfigString("/AutoShare/lab", "?"), on);
        // The saved file must hold the device rule with the value seen in memory: "0" after a
        // save, still "1" when refused.
        const std::string file = dir.read("qzcl.ini");
        EXPECT_NE(file.find("lab.1.1027.5=" + on.ToStdString() + "\n"), std::string::npos) << file;
    }
}
