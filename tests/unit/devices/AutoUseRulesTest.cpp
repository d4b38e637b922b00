/*
 * Exercises the auto-use rules against a fake configuration, a scheduler that records uses, and a
 * mirror of known servers and devices. A rule is a configuration key, and it is on only when its
 * value is exactly "1". A free device covered by a rule gets a recorded use of address,
 * connection, delay in seconds and asker. Device-rule toggles save the rule, its siblings and its
 * owner in one change before asking for uses, while requests only post toggle events to the bus.
 */
#include "core/DeviceEvent.h"
#include "core/EventIds.h"
#include "core/RuleRequest.h"
#include "core/ToggleAutoUsePayload.h"
#include "core/UnbindAckEvent.h"
#include "devices/AutoUseRules.h"

#include "BusRecorder.h"
#include "DeviceUseWorld.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>

namespace {

// Writes a case's starting configuration straight into the fake, bypassing every toggle.
void setAll(FakeApplication& config, const Values& values)
{
    for (const auto& v : values)
        config.set(v.first, v.second);
}

// The values of the given keys; "-" for an absent key.
Values read(FakeApplication& config, std::initializer_list<const char*> keys)
{
    Values out;
    for (const char* k : keys)
        out[k] = config.has(k) ? config.get(k).ToStdString() : "-";
    return out;
}

// Payload for the device at address 5 on connection 2 of server lab; state 1 gets a use, while
// state 3, a device in use, gets none, as the toggle cases show.
ToggleAutoUsePayload labPayload(uint8_t state = 1)
{
    ToggleAutoUsePayload p;
    p.serverName = "lab";
    p.serverSerial = "SER1";
    p.idProduct = 1;
    p.idVendor = 0x0403;
    p.address = 5;
    p.connectionId = 2;
    p.state = state;
    return p;
}
}  // namespace

TEST(AutoUseRules, DelayTextsReadLikeTheCLibrary)
{
    // Parsed like strtol: leading blanks and a sign are accepted, trailing junk is ignored, text
    // without digits gives 0, out-of-range values clamp to the int limits, and a sign followed by
    // a blank gives 0.
    const std::pair<const char*, int> cases[] = {
        {"5", 5}, {"abc", 0}, {" 7x", 7}, {"", 0}, {"\t12", 12}, {"+4", 4}, {"-3", -3}, {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN}, {"- 3", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AutoUseRules::readSeconds(c.first), c.second) << '"' << c.first << '"';

    // readSeconds gives -3 for "-3", but the delay as used is never negative, so it becomes 0.
    DeviceUseWorld w;
    EXPECT_EQ(w.rules.autoUseDelay(), 0);
    w.config.set("/General/AutoUseDelaySec", "-3");
    EXPECT_EQ(w.rules.autoUseDelay(), 0);
}

TEST(AutoUseRules, FreeDeviceDecision)
{
    struct Case {
        const char* name;
        Values config;
        bool covered;
        Uses uses;
    };
    // Only the exact value "1" turns a rule on. The device is address 5 on connection 2, so a
    // covering rule records {5, 2, delay}; a rule for port 6 or for another server's hub covers
    // nothing.
    const std::vector<Case> cases = {
        {"no rule", {}, false, {}},
        {"values other than 1 are off", {{kAll, "true"}, {kHub, "0"}, {kDevice, ""}}, false, {}},
        {"all, no delay", {{kAll, "1"}}, true, {{5, 2, 0}}},
        {"all, delay 5", {{kAll, "1"}, {"/General/AutoUseDelaySec", "5"}}, true, {{5, 2, 5}}},
        {"all, delay abc", {{kAll, "1"}, {"/General/AutoUseDelaySec", "abc"}}, true, {{5, 2, 0}}},
        {"all, delay blank 7x", {{kAll, "1"}, {"/General/AutoUseDelaySec", " 7x"}}, true, {{5, 2, 7}}},
        {"all, negative delay", {{kAll, "1"}, {"/General/AutoUseDelaySec", "-4"}}, true, {{5, 2, 0}}},
        {"hub", {{kHub, "1"}}, true, {{5, 2, 0}}},
        {"device and port", {{kDevicePort, "1"}}, true, {{5, 2, 0}}},
        {"device", {{kDevice, "1"}}, true, {{5, 2, 0}}},
        {"port", {{kPort, "1"}}, true, {{5, 2, 0}}},
        {"another port", {{"/AutoShare/lab.6", "1"}}, false, {}},
        {"another server's hub", {{"/AutoShare/lab2", "1"}}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceUseWorld w;
        setAll(w.config, c.config);
        EXPECT_EQ(w.rules.decideFreeDevice(DeviceUseWorld::device(), DeviceUseWorld::server()), c.covered);
        EXPECT_EQ(w.scheduler.uses, c.uses);
    }
}

TEST(AutoUseRules, QualifierFollowsTheStartUpFlags)
{
    DeviceUseWorld w;
    ConnectionEvent eth = DeviceUseWorld::server();
    eth.interfaceName = "eth0";
    // A hub key qualified by interface counts only while interface matching is on. With name
    // matching off the serial replaces the name, so only the serial-and-interface port key covers
    // the device again.
    w.config.set("/AutoShare/lab|eth0", "1");
    EXPECT_FALSE(w.rules.decideFreeDevice(DeviceUseWorld::device(), eth));
    w.byInterface = true;
    EXPECT_TRUE(w.rules.decideFreeDevice(DeviceUseWorld::device(), eth));
    w.byName = false;
    EXPECT_FALSE(w.rules.decideFreeDevice(DeviceUseWorld::device(), eth));
    w.config.set("/AutoShare/SER1|eth0.5", "1");
    EXPECT_TRUE(w.rules.decideFreeDevice(DeviceUseWorld::device(), eth));
}

TEST(AutoUseRules, AKickedOffDeviceWaitsThreeSecondsOnce)
{
    struct Case {
        const char* delay;
        Uses uses;        // of two free reports after one kick
        size_t entriesLeft;
    };
    // With no configured delay, the first free report after the kick waits 3 seconds and uses up
    // the mirror's entry, so the second report waits 0. With 5 configured, both reports wait 5 and
    // the entry stays.
    const Case cases[] = {
        {"0", {{5, 2, 3}, {5, 2, 0}}, 0},
        {"5", {{5, 2, 5}, {5, 2, 5}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delay);
        DeviceUseWorld w;
        w.add(DeviceUseWorld::server(), {DeviceUseWorld::device(2, 5, 3)});
        w.config.set(kAll, "1");
        w.config.set("/General/AutoUseDelaySec", c.delay);
        UnbindAckEvent kick;
        kick.address = 5;
        kick.connectionId = 2;
        kick.status = 2;
        w.acks.unbindAcknowledged(kick, Asker::instance());
        ASSERT_EQ(w.mirror.kickedOffDevices().size(), 1u);
        for (int i = 0; i < 2; ++i)
            w.rules.decideFreeDevice(DeviceUseWorld::device(), DeviceUseWorld::server());
        EXPECT_EQ(w.scheduler.uses, c.uses);
        EXPECT_EQ(w.mirror.kickedOffDevices().size(), c.entriesLeft);
    }
}

TEST(AutoUseRules, ToggleKeyFlipsOnlyExactlyOne)
{
    // Any value other than exactly "1", including an absent key or "true", flips to "1"; only "1"
    // flips to "0". The new value is both returned and stored.
    const std::pair<const char*, const char*> cases[] = {{nullptr, "1"}, {"true", "1"}, {"1", "0"}, {"0", "1"}, {"", "1"}};
    for (const auto& c : cases) {
        DeviceUseWorld w;
        if (c.first != nullptr)
            w.config.set("/AutoShare/k", c.first);
        EXPECT_EQ(w.rules.toggleKey("/AutoShare/k", Asker::instance()), c.second) << (c.first ? c.first : "absent");
        EXPECT_EQ(w.config.get("/AutoShare/k"), c.second);
    }
}

TEST(AutoUseRules, DeviceLevelTogglesKeepOneRuleOn)
{
    using R = AutoUseRules::DeviceRule;
    struct Case {
        const char* name;
        R rule;
        Values before;
        uint8_t state;
        Values after;
        Uses uses;
    };
    // Turning one of a device's three rules on sets its two siblings to "0", and turning off the
    // rule that is on sets all three to "0". Hub and all keys are never written here. A use is
    // asked for only when a rule comes on for a free device, and it carries the configured delay.
    const std::vector<Case> cases = {
        {"device and port on", R::DevicePort, {}, 1,
         {{kDevicePort, "1"}, {kDevice, "0"}, {kPort, "0"}, {kHub, "-"}, {kAll, "-"}}, {{5, 2, 0}}},
        {"device and port off switches all three off", R::DevicePort, {{kDevicePort, "1"}, {kAll, "1"}}, 1,
         {{kDevicePort, "0"}, {kDevice, "0"}, {kPort, "0"}, {kHub, "-"}, {kAll, "1"}}, {}},
        {"device on turns the port rule off", R::Device, {{kPort, "1"}, {kHub, "1"}}, 1,
         {{kDevicePort, "0"}, {kDevice, "1"}, {kPort, "0"}, {kHub, "1"}, {kAll, "-"}}, {{5, 2, 0}}},
        {"port on for a device in use uses nothing", R::Port, {{kDevice, "1"}}, 3,
         {{kDevicePort, "0"}, {kDevice, "0"}, {kPort, "1"}, {kHub, "-"}, {kAll, "-"}}, {}},
        {"on with a delay", R::Port, {{"/General/AutoUseDelaySec", "4"}}, 1,
         {{kDevicePort, "0"}, {kDevice, "0"}, {kPort, "1"}, {kHub, "-"}, {kAll, "-"}}, {{5, 2, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceUseWorld w;
        setAll(w.config, c.before);
        w.rules.toggleDeviceRule(labPayload(c.state), c.rule, Asker::instance());
        EXPECT_EQ(read(w.config, {kDevicePort, kDevice, kPort, kHub, kAll}), c.after);
        EXPECT_EQ(w.scheduler.uses, c.uses);
    }
}

TEST(AutoUseRules, SwitchingAllOrAHubOnUsesTheFreeDevicesItCovers)
{
    // Connection 2 of lab has free devices at 5 and 7 and one in use at 6. Connection 3 is also
    // named lab but has interface eth1 and serial SER2, and connection 4 belongs to desk.
    auto world = [](DeviceUseWorld& w) {
        ConnectionEvent other = DeviceUseWorld::server(3, "lab");
        other.interfaceName = "eth1";
        other.serverSerial = "SER2";
        w.add(DeviceUseWorld::server(), {DeviceUseWorld::device(2, 5), DeviceUseWorld::device(2, 6, 3),
                                          DeviceUseWorld::device(2, 7)});
        w.add(other, {DeviceUseWorld::device(3, 1)});
        w.add(DeviceUseWorld::server(4, "desk"), {DeviceUseWorld::device(4, 9)});
    };
    {
        SCOPED_TRACE("all");
        DeviceUseWorld w;
        world(w);
        w.config.set("/General/AutoUseDelaySec", "2");
        w.rules.toggleAll(Asker::instance());
        EXPECT_EQ(w.config.get(kAll), "1");
        // Every free device of every server is used with the delay of 2, while the device in use
        // at address 6 is left alone.
        EXPECT_EQ(w.scheduler.uses, (Uses{{7, 2, 2}, {5, 2, 2}, {1, 3, 2}, {9, 4, 2}}));
        w.scheduler.uses.clear();
        w.rules.toggleAll(Asker::instance());
        EXPECT_EQ(w.config.get(kAll), "0");
        EXPECT_TRUE(w.scheduler.uses.empty());
    }
    struct Case {
        const char* name;
        bool byName, byInterface;
        const char* interfaceName;
        const char* key;
        Uses uses;
    };
    // Matched by name, the key covers both connections named lab; adding the interface narrows it
    // to the eth1 connection. Matched by serial, it covers connections 2 and 4, which share serial
    // SER1, but not the SER2 connection.
    const Case cases[] = {
        {"by name: both connections named lab", true, false, "", kHub, {{7, 2, 0}, {5, 2, 0}, {1, 3, 0}}},
        {"by name and interface", true, true, "eth1", "/AutoShare/lab|eth1", {{1, 3, 0}}},
        {"by serial", false, false, "", "/AutoShare/SER1", {{7, 2, 0}, {5, 2, 0}, {9, 4, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceUseWorld w;
        world(w);
        w.byName = c.byName;
        w.byInterface = c.byInterface;
        ToggleAutoUsePayload p;
        p.serverName = "lab";
        p.serverSerial = "SER1";
        p.serverInterfaceName = c.interfaceName;
        w.rules.toggleHub(p, Asker::instance());
        EXPECT_EQ(w.config.get(c.key), "1");
        EXPECT_EQ(w.scheduler.uses, c.uses);
        // A hub toggle never writes the all key.
        EXPECT_FALSE(w.config.has(kAll));
        w.scheduler.uses.clear();
        w.rules.toggleHub(p, Asker::instance());
        EXPECT_EQ(w.config.get(c.key), "0");
        EXPECT_TRUE(w.scheduler.uses.empty());
    }
}

TEST(AutoUseRules, RequestsPostTogglesOnlyForWhatTheMirrorHolds)
{
    DeviceUseWorld w;
    DeviceEvent d = DeviceUseWorld::device(2, 5, 3);
    d.serverSerial = "DEVSERIAL";
    ConnectionEvent c = DeviceUseWorld::server();
    c.interfaceName = "eth0";
    w.add(c, {d});
    // Records only the two toggle event ids, so the counts below see nothing else from the bus.
    BusRecorder bus{ID_TOGGLE_AUTO_USE_DEVICE_PORT, ID_TOGGLE_AUTO_USE_HUB};

    // None of these match what the mirror holds: there is no device at address 6, no connection 3,
    // a name in a different case than lab, and no name at all.
    w.rules.postToggle(6, 2, ID_TOGGLE_AUTO_USE_DEVICE_PORT, Asker::instance());
    w.rules.postToggle(5, 3, ID_TOGGLE_AUTO_USE_DEVICE_PORT, Asker::instance());
    w.rules.requestHub("Lab", Asker::instance());
    w.rules.requestHub("", Asker::instance());
    // Posted events arrive only once pending events are processed, so the bus is read after this
    // call.
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(bus.count(ID_TOGGLE_AUTO_USE_DEVICE_PORT) + bus.count(ID_TOGGLE_AUTO_USE_HUB), 0u);

    w.rules.postToggle(5, 2, ID_TOGGLE_AUTO_USE_DEVICE_PORT, Asker::instance());
    w.rules.requestHub("lab", Asker::instance());
    wxTheApp->ProcessPendingEvents();
    std::vector<ToggleAutoUsePayload> device, hub;
    for (const RuleRequest& r : bus.payloads<RuleRequest>(ID_TOGGLE_AUTO_USE_DEVICE_PORT)) {
        EXPECT_EQ(r.asker, Asker::instance()) << "the toggle carries who asked";
        device.push_back(r.toggle);
    }
    for (const RuleRequest& r : bus.payloads<RuleRequest>(ID_TOGGLE_AUTO_USE_HUB))
        hub.push_back(r.toggle);
    ASSERT_EQ(device.size(), 1u);
    // A device toggle takes its serial and state from the device, and the server's name and
    // interface from its connection.
    EXPECT_EQ(device[0].serverSerial, "DEVSERIAL");
    EXPECT_EQ(device[0].serverName, "lab");
    EXPECT_EQ(device[0].serverInterfaceName, "eth0");
    EXPECT_EQ(device[0].idProduct, 1);
    EXPECT_EQ(device[0].idVendor, 0x0403);
    EXPECT_EQ(device[0].address, 5u);
    EXPECT_EQ(device[0].connectionId, 2);
    EXPECT_EQ(device[0].state, 3);
    ASSERT_EQ(hub.size(), 1u);
    // A hub toggle fills only server fields, so address, connection and state stay zero.
    EXPECT_EQ(hub[0].serverSerial, "SER1");
    EXPECT_EQ(hub[0].serverInterfaceName, "eth0");
    EXPECT_EQ(hub[0].address, 0u);
    EXPECT_EQ(hub[0].connectionId, 0);
    EXPECT_EQ(hub[0].state, 0);
    // Nothing here writes a key; only the toggles do.
    EXPECT_EQ(w.config.flushCount(), 0);
}

// A rule keeps who turned it on, in the file beside it; the uses it asks
// for, at once and when a device it covers is free again, are that asker's.
// A rule with no owner (as in a file from before owners) is root's, and a
// device that one of root's rules covers is used on root's behalf.
TEST(AutoUseRules, ARuleKeepsWhoTurnedItOnAndItsUsesAreTheirs)
{
    const Asker kRoot = Asker::instance();
    const Asker kOther = Asker::user(65534);
    enum Rule { All, Hub, Port };
    struct Step {
        Asker asker;
        Rule rule;
    };
    struct Case {
        const char* name;
        Values before;
        std::vector<Step> toggles;
        // The owner entries of the hub rule and the port rule; "-" for none.
        Values owners;
        Asker free;
    };
    const char* const hubOwner = "/AutoShareOwner/lab";
    const char* const portOwner = "/AutoShareOwner/lab.5";
    // Root's rules write no owner entry, and an all rule's owner is in neither entry read here. A
    // rule switched off and on again belongs to whoever switched it on last. A free device that
    // any of root's rules covers is used on root's behalf; otherwise it is used as the other user.
    const std::vector<Case> cases = {
        {"a file from before owners", {{kHub, "1"}}, {}, {{hubOwner, "-"}, {portOwner, "-"}}, kRoot},
        {"another user's hub rule", {}, {{kOther, Hub}}, {{hubOwner, "user 65534"}, {portOwner, "-"}}, kOther},
        {"another user's all rule", {}, {{kOther, All}}, {{hubOwner, "-"}, {portOwner, "-"}}, kOther},
        {"another user's hub rule and root's port rule", {}, {{kOther, Hub}, {kRoot, Port}},
         {{hubOwner, "user 65534"}, {portOwner, "-"}}, kRoot},
        {"another user's rule turned off, then on by root", {}, {{kOther, Hub}, {kOther, Hub}, {kRoot, Hub}},
         {{hubOwner, ""}, {portOwner, "-"}}, kRoot},
        {"root's rule turned off, then on by another user", {}, {{kRoot, Port}, {kRoot, Port}, {kOther, Port}},
         {{hubOwner, "-"}, {portOwner, "user 65534"}}, kOther},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceUseWorld w;
        w.addLab();
        setAll(w.config, c.before);
        for (const Step& s : c.toggles) {
            // Cleared before each toggle, so the check below sees only the uses that toggle asked
            // for.
            w.scheduler.uses.clear();
            ToggleAutoUsePayload p = labPayload();
            if (s.rule == All)
                w.rules.toggleAll(s.asker);
            else if (s.rule == Hub)
                w.rules.toggleHub(p, s.asker);
            else
                w.rules.toggleDeviceRule(p, AutoUseRules::DeviceRule::Port, s.asker);
            for (const Use& u : w.scheduler.uses)
                EXPECT_EQ(u.asker, s.asker) << "the use a rule asks for as it comes on";
        }
        EXPECT_EQ(read(w.config, {hubOwner, portOwner}), c.owners);
        w.scheduler.uses.clear();
        EXPECT_TRUE(w.rules.decideFreeDevice(DeviceUseWorld::device(), DeviceUseWorld::server()));
        EXPECT_EQ(w.scheduler.uses, (Uses{{5, 2, 0, c.free}}));
    }
}

// A device rule switched on by another user is saved with its owner entry
// and the device's other two rules in one change, and its use is asked for
// only then: a change the file refused leaves every entry as it was and
// asks for nothing.
TEST(AutoUseRules, ADeviceRuleIsSavedWithItsOwnerAndSiblingsOrNotAtAll)
{
    // Owner key of the device-and-port rule, built from the payload's server lab, product 1,
    // vendor 0x0403 written as 1027, and address 5.
    const char* const owner = "/AutoShareOwner/lab.1.1027.5";
    struct Case {
        const char* name;
        const char* refused;  // the key whose change the file refuses; "" none
        Values after;
        Uses uses;
    };
    const Values untouched = {{kDevicePort, "-"}, {kDevice, "1"}, {kPort, "-"}, {owner, "-"}};
    // Refusing any one of the four keys rejects the whole change: no entry moves, no save is
    // counted and no use is asked for.
    const std::vector<Case> cases = {
        {"saved", "", {{kDevicePort, "1"}, {kDevice, "0"}, {kPort, "0"}, {owner, "user 65534"}}, {{5, 2, 0}}},
        {"a sibling refused", kDevice, untouched, {}},
        {"the rule refused", kDevicePort, untouched, {}},
        {"the owner refused", owner, untouched, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceUseWorld w;
        w.config.set(kDevice, "1");
        w.config.refuseChangesOf(c.refused);
        // Saves are counted from here, so only those made by the toggle count.
        const int saves = w.config.flushCount();
        w.rules.toggleDeviceRule(labPayload(), AutoUseRules::DeviceRule::DevicePort, Asker::user(65534));
        EXPECT_EQ(read(w.config, {kDevicePort, kDevice, kPort, owner}), c.after);
        EXPECT_EQ(w.config.flushCount() - saves, c.uses.empty() ? 0 : 1);
        EXPECT_EQ(w.scheduler.uses.size(), c.uses.size());
    }
}

// A refused use switches the device's rules off (with "All" and its hub's
// on a refusal of the password) in one save: when the file refuses any of
// them, every rule stays as it was.
TEST(AutoUseRules, SwitchingOffIsOneSave)
{
    const Values on = {{kAll, "1"}, {kHub, "1"}, {kDevicePort, "1"}, {kDevice, "1"}, {kPort, "1"}};
    for (const char* refused : {"", kHub, kPort}) {
        SCOPED_TRACE(refused);
        DeviceUseWorld w;
        w.addLab();
        setAll(w.config, on);
        w.config.refuseChangesOf(refused);
        const int saves = w.config.flushCount();
        DeviceEvent device;
        device.address = 5;
        device.idProduct = 1;
        device.idVendor = 0x0403;
        device.serverSerial = "SER1";
        const bool saved = *refused == '\0';
        // With the third argument true, the all and hub rules switch off as well; the result tells
        // whether the single save happened.
        EXPECT_EQ(w.rules.switchOff("lab", device, true), saved);
        EXPECT_EQ(w.config.flushCount() - saves, saved ? 1 : 0);
        const Values off = {{kAll, "0"}, {kHub, "0"}, {kDevicePort, "0"}, {kDevice, "0"}, {kPort, "0"}};
        EXPECT_EQ(read(w.config, {kAll, kHub, kDevicePort, kDevice, kPort}), saved ? off : on);
    }
}
