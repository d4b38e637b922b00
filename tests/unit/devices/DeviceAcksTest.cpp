/*
 * Tests how bind and unbind acknowledgements are handled: message boxes, auto-use keys switched
 * off, retries scheduled, saved passwords returned, and hooks run. `DeviceUseWorld` provides the
 * configuration, mirror, scheduler, passwords and recorded hooks. `BusRecorder` and `LogCapture`
 * collect what is posted and logged. After each acknowledgement, `seen` drains the event queue so
 * the posted boxes and password requests can be compared with the expected ones.
 */
#include "core/AddressConnIdStringPayload.h"
#include "core/BindAckEvent.h"
#include "core/EventIds.h"
#include "core/MessageBoxEvent.h"
#include "core/RequestDevicePasswordPayload.h"
#include "core/UnbindAckEvent.h"
#include "devices/DeviceAcks.h"

#include "BusRecorder.h"
#include "DeviceUseWorld.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <map>

namespace {
const char* const kErrorText = "There was a error using this device.\n";
const char* const kNotAuthorized = "You are not authorized to access this device.";

// The default address 5 and connection 2 name the device the cases expect in the mirror; addresses
// 6 and 0 are used for a device it does not list.
BindAckEvent bind(int32_t result, uint32_t address = 5, uint16_t connectionId = 2)
{
    BindAckEvent ack;
    ack.address = address;
    ack.connectionId = connectionId;
    ack.result = result;
    return ack;
}

UnbindAckEvent unbind(int32_t status, uint32_t address = 5)
{
    UnbindAckEvent ack;
    ack.address = address;
    ack.connectionId = 2;
    ack.status = status;
    return ack;
}

// Only the keys that are set are returned, with their values, so each expected map states exactly
// which auto-use keys exist afterwards.
Values autoUseKeys(FakeApplication& config)
{
    Values out;
    for (const char* k : {kAll, kHub, kDevicePort, kDevice, kPort})
        if (config.has(k))
            out[k] = config.get(k).ToStdString();
    return out;
}

struct Seen {
    std::vector<std::string> boxes;
    std::vector<std::string> sent;       // passwords of event 81
    std::vector<int> passwordRequests;   // retry flags of event 80
};

// Pending events are processed first, so the events posted by the acknowledgement have reached the
// recorder. Every message box must also carry style 516.
Seen seen(const BusRecorder& bus)
{
    wxTheApp->ProcessPendingEvents();
    Seen s;
    for (const auto& box : bus.payloads<MessageBoxEvent>(ID_SHOW_COALESCABLE_MESSAGE)) {
        EXPECT_EQ(box.style, 516);
        s.boxes.push_back(box.text.ToStdString());
    }
    for (const auto& p : bus.payloads<AddressConnIdStringPayload>(ID_SEND_DEVICE_PASSWORD))
        s.sent.push_back(p.string.ToStdString());
    for (const auto& r : bus.payloads<RequestDevicePasswordPayload>(ID_REQUEST_DEVICE_PASSWORD))
        s.passwordRequests.push_back(r.retry);
    return s;
}
}  // namespace

TEST(DeviceAcks, FailedBinds)
{
    struct Case {
        const char* name;
        Values before;
        BindAckEvent ack;
        Values after;
        std::vector<std::string> boxes;
        std::vector<std::string> sent;
        std::vector<int> passwordRequests;
        Uses uses;
        const char* logged;  // a line that must be logged, or null
    };
    // `off` is the state in which a failure has written "0" to all five auto-use keys.
    const Values off = {{kAll, "0"}, {kHub, "0"}, {kDevicePort, "0"}, {kDevice, "0"}, {kPort, "0"}};
    // Results 1 and 3 are the error and "other" cases, 4 not authorised, 6 password needed and 7 a
    // refused password, as named. A password value holds server.address,password pairs, and an
    // empty password counts as none.
    const std::vector<Case> cases = {
        {"address 0", {{kAll, "1"}}, bind(1, 0), {{kAll, "1"}}, {kErrorText}, {}, {}, {}, nullptr},
        {"address 0 and success does nothing", {}, bind(0, 0), {}, {}, {}, {}, {}, nullptr},
        {"error, not auto-used", {}, bind(1), {}, {kErrorText}, {}, {}, {}, nullptr},
        {"error, auto-used: retried after the default", {{kAll, "1"}}, bind(1), {{kAll, "1"}}, {}, {}, {},
         {{5, 2, 2}}, "Retrying to use device at address 5 on server lab (192.168.1.9:7575), the previous bind "
                      "failed with an error (see server log)"},
        {"retry delay 0", {{kDevice, "1"}, {"/General/RetryAutoUseDelaySec", "0"}}, bind(1), {{kDevice, "1"}}, {},
         {}, {}, {{5, 2, 2}}, nullptr},
        {"retry delay empty", {{kDevice, "1"}, {"/General/RetryAutoUseDelaySec", ""}}, bind(1), {{kDevice, "1"}},
         {}, {}, {}, {{5, 2, 2}}, nullptr},
        {"retry delay abc", {{kDevice, "1"}, {"/General/RetryAutoUseDelaySec", "abc"}}, bind(1), {{kDevice, "1"}},
         {}, {}, {}, {{5, 2, 2}}, nullptr},
        {"retry delay 9", {{kDevice, "1"}, {"/General/RetryAutoUseDelaySec", "9"}}, bind(1), {{kDevice, "1"}}, {},
         {}, {}, {{5, 2, 9}}, nullptr},
        {"not authorised through the device key", {{kDevice, "1"}, {kHub, "true"}}, bind(4),
         {{kHub, "true"}, {kDevicePort, "0"}, {kDevice, "0"}, {kPort, "0"}}, {kNotAuthorized}, {}, {}, {},
         nullptr},
        {"not authorised through all: a note only", {{kAll, "1"}}, bind(4),
         {{kAll, "1"}, {kDevicePort, "0"}, {kDevice, "0"}, {kPort, "0"}}, {}, {}, {}, {},
         "Note, you are auto-using hub '192.168.1.9' but you are not authorized to use attached device 'Disk'"},
        {"not authorised, device not in the mirror", {{kAll, "1"}}, bind(4, 6), {{kAll, "1"}}, {kNotAuthorized}, {},
         {}, {}, nullptr},
        {"password needed, saved one sent", {{kAll, "1"}, {DevicePasswords::kKey, "lab.5,secret"}}, bind(6),
         {{kAll, "1"}}, {}, {"secret"}, {}, {}, "Sending presaved password for device 5 on connection 2"},
        {"password needed, none saved, auto-used", {{kHub, "1"}}, bind(6), off, {}, {}, {0}, {}, nullptr},
        {"wrong password, none saved", {}, bind(7), {}, {}, {}, {1}, {}, nullptr},
        {"saved empty password counts as none", {{DevicePasswords::kKey, "lab.5,,lab.6,x"}}, bind(7), {}, {}, {},
         {1}, {}, nullptr},
        {"other results switch auto-use off and say nothing", {{kPort, "1"}}, bind(3), off, {}, {}, {}, {},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceUseWorld w;
        w.addLab();
        for (const auto& v : c.before)
            w.config.set(v.first, v.second);
        BusRecorder bus{ID_SHOW_COALESCABLE_MESSAGE, ID_SEND_DEVICE_PASSWORD, ID_REQUEST_DEVICE_PASSWORD};
        LogCapture log;
        // A saved password is handed to the device owner, which sends it.
        std::vector<std::string> sent;
        // Result 0 goes to `bindSucceeded` and any other to `bindFailed`; the password that
        // `bindFailed` returns is collected here, since the acknowledgement handler does not send
        // it itself.
        if (c.ack.result == 0)
            w.acks.bindSucceeded(c.ack, Asker::instance());
        else if (const wxString password = w.acks.bindFailed(c.ack, Asker::instance()); !password.empty())
            sent.push_back(password.ToStdString());
        const Seen s = seen(bus);
        EXPECT_EQ(autoUseKeys(w.config), c.after);
        EXPECT_EQ(s.boxes, c.boxes);
        EXPECT_EQ(sent, c.sent);
        EXPECT_TRUE(s.sent.empty()) << "sent by the device owner alone";
        EXPECT_EQ(s.passwordRequests, c.passwordRequests);
        // Each use is address, connection and delay in seconds; with RetryAutoUseDelaySec "9" it
        // is {5, 2, 9}, while "0", empty or non-numeric fall back to 2.
        EXPECT_EQ(w.scheduler.uses, c.uses);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
}

// The server refuses a device this client holds already, and would for as
// long as it is held: neither retried nor its rules switched off.
TEST(DeviceAcks, AFailedUseOfADeviceHeldHereIsNotRetried)
{
    // The device is in state 3, bound by this client; for both results 1 and 3 no retry is
    // scheduled, and the auto-use rule stays on, unlike in the "other results" case.
    for (int32_t result : {1, 3}) {
        SCOPED_TRACE(result);
        DeviceUseWorld w;
        w.add(DeviceUseWorld::server(), {DeviceUseWorld::device(2, 5, 3)});
        w.config.set(kDevicePort, "1");
        LogCapture log;
        w.acks.bindFailed(bind(result), Asker::instance());
        EXPECT_EQ(w.scheduler.uses, Uses{});
        EXPECT_EQ(autoUseKeys(w.config), (Values{{kDevicePort, "1"}}));
        EXPECT_FALSE(log.contains("Retrying to use device"));
    }
}

TEST(DeviceAcks, ASavedPasswordIsSentOncePerUseAttempt)
{
    DeviceUseWorld w;
    w.addLab();
    w.config.set(kAll, "1");
    w.config.set(DevicePasswords::kKey, "lab.5,stale");
    BusRecorder bus{ID_SEND_DEVICE_PASSWORD, ID_REQUEST_DEVICE_PASSWORD};

    struct Step {
        const char* name;
        bool newAttempt;
        int32_t result;
        std::vector<std::string> sent;
        std::vector<int> requests;
        const char* all;
    };
    // A saved password is returned once per use attempt: a repeated 7 asks the user (retry flag 1)
    // and switches auto-use off, until `noteUseAttempt` starts a new attempt.
    const Step steps[] = {
        {"first demand answered", false, 6, {"stale"}, {}, "1"},
        {"refused again: the user is asked, auto-use off", false, 7, {"stale"}, {1}, "0"},
        {"still refusing", false, 7, {"stale"}, {1, 1}, "0"},
        {"a new use request may send it again", true, 6, {"stale", "stale"}, {1, 1}, "0"},
    };
    std::vector<std::string> sent;
    auto failed = [&](int32_t result) {
        if (const wxString password = w.acks.bindFailed(bind(result), Asker::instance()); !password.empty())
            sent.push_back(password.ToStdString());
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.newAttempt)
            w.passwords.noteUseAttempt(5, 2);
        failed(s.result);
        const Seen seenNow = seen(bus);
        EXPECT_EQ(sent, s.sent);
        EXPECT_EQ(seenNow.passwordRequests, s.requests);
        EXPECT_EQ(w.config.get(kAll), s.all);
    }
    // A successful bind ends the attempt too.
    w.acks.bindSucceeded(bind(0), Asker::instance());
    // After the successful bind, the next refusal returns the saved password again, making three.
    failed(7);
    EXPECT_EQ(sent.size(), 3u);
    // So does the end of the connection.
    failed(7);
    // The second refusal returns nothing; `dropAttempts(2)` clears the attempts for connection 2,
    // so the one after returns the password again, making four.
    w.passwords.dropAttempts(2);
    failed(7);
    EXPECT_EQ(sent.size(), 4u);
}

TEST(DeviceAcks, SuccessfulBindRunsTheHookAndSavesThePendingPassword)
{
    DeviceUseWorld w;
    w.addLab();
    // After `forget(5, 2, "pw")` and a successful bind, "pw" is saved under "lab.5" and no pending
    // password remains.
    w.passwords.forget(5, 2, "pw");
    w.acks.bindSucceeded(bind(0), Asker::user(65534));
    ASSERT_EQ(w.hooks.size(), 1u);
    EXPECT_EQ(w.hooks[0].moment, "onClientAfterBind");
    EXPECT_EQ(w.hooks[0].address, 5u);
    // The hook takes the turn of whoever asked for the use the answer ends (the owner says who).
    EXPECT_EQ(w.hooks[0].asker, Asker::user(65534));
    EXPECT_EQ(w.config.get(DevicePasswords::kKey), "lab.5,pw");
    EXPECT_TRUE(w.mirror.pendingPasswords().empty());

    // A device the mirror does not list runs no hook.
    w.acks.bindSucceeded(bind(0, 6), Asker::instance());
    // Neither the unlisted address 6 nor address 0 adds a hook.
    w.acks.bindSucceeded(bind(0, 0), Asker::instance());
    EXPECT_EQ(w.hooks.size(), 1u);
}

TEST(DeviceAcks, UnbindAcknowledgements)
{
    struct Case {
        const char* name;
        uint8_t state;  // 3: bound by this client; 2: by another
        int32_t status;
        uint32_t address;
        bool kicked;
        size_t hooks;
    };
    const Case cases[] = {
        {"taken away from this client", 3, 2, 5, true, 1},
        {"taken away from another client", 2, 2, 5, false, 1},
        {"ordinary release", 3, 0, 5, false, 1},
        {"device not in the mirror", 3, 2, 6, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceUseWorld w;
        DeviceEvent d = DeviceUseWorld::device(2, 5, 3);
        // The `kOther` UUID marks the device as bound by another connection, which must not count
        // as a kick.
        if (c.state != 3)
            d.boundConnectionUUID = DeviceUseWorld::kOther;
        w.add(DeviceUseWorld::server(), {d});
        LogCapture log;
        w.acks.unbindAcknowledged(unbind(c.status, c.address), Asker::user(65534));
        // Only status 2 on a device bound by this client counts as a kick: it logs the message and
        // records the device once. Any device the mirror lists gets the after-unbind hook, run for
        // the asker passed in.
        EXPECT_EQ(log.contains("You were just kicked off 'Disk'"), c.kicked);
        EXPECT_EQ(w.mirror.kickedOffDevices().size(), c.kicked ? 1u : 0u);
        ASSERT_EQ(w.hooks.size(), c.hooks);
        if (c.hooks != 0) {
            EXPECT_EQ(w.hooks[0].moment, "onClientAfterUnbind");
            EXPECT_EQ(w.hooks[0].asker, Asker::user(65534));
        }
    }
}
