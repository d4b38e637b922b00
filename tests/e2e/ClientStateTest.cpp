// What the client reports of itself and its application-wide requests, seen
// from outside: the client-state document, debug mode with its extract, and
// install-service while a device is in use.
#include "UseDevice.h"
#include "UseRig.h"

#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <map>
#include <regex>
#include <string>

using namespace userig;
using namespace sandbox;
using namespace std::chrono_literals;

namespace {

// The uuid the simulated server is started with, and the base64 text the test expects the
// client-state document to report for it in the connection's "uuid" attribute.
const std::string kUuidHex = "000102030405060708090a0b0c0d0e0f";
const std::string kUuidBase64 = "AAECAwQFBgcICQoLDA0ODw==";

// One device element of the client-state document; an absent "autoUse" attribute is recorded as
// "(none)", which keeps it apart from the document's own "not-set".
struct DeviceState {
    std::string comPortName;  // "-" when the attribute is absent
    std::string autoUse;
};

// Stays default, with parsed false, when the reply is not XML with a root named "state";
// connection gathers the attributes of every "connection" element, so with several servers a later
// one overwrites equal names.
struct ClientState {
    bool parsed = false;
    int servers = 0;
    std::map<std::string, std::string> connection;
    std::map<uint32_t, DeviceState> devices;
};

// Asks the client for its state and flattens the XML with tinyxml2; each call sends a fresh
// request, so callers poll it to see changes.
ClientState clientState(UseRig& rig)
{
    ClientState state;
    const std::string text = rig.request("GET CLIENT STATE").out;
    tinyxml2::XMLDocument doc;
    if (doc.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS || doc.RootElement() == nullptr ||
        std::string(doc.RootElement()->Name()) != "state")
        return state;
    state.parsed = true;
    // Every child of the root counts as a server, whatever its name; only its "connection" and
    // "device" children are read.
    for (auto* server = doc.RootElement()->FirstChildElement(); server; server = server->NextSiblingElement()) {
        ++state.servers;
        for (auto* e = server->FirstChildElement(); e; e = e->NextSiblingElement()) {
            if (std::string(e->Name()) == "connection") {
                for (auto* a = e->FirstAttribute(); a; a = a->Next())
                    state.connection[a->Name()] = a->Value();
            } else if (std::string(e->Name()) == "device") {
                const char* port = e->Attribute("comPortName");
                const char* autoUse = e->Attribute("autoUse");
                // Keyed by the "address" attribute (tinyxml2 gives 0 when it is missing); a
                // repeated address replaces the earlier entry.
                state.devices[e->UnsignedAttribute("address")] =
                    DeviceState{port ? port : "-", autoUse ? autoUse : "(none)"};
            }
        }
    }
    return state;
}

}  // namespace

TEST(ClientState, DocumentFollowsConnectionPortNamesAndRules)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName, "--uuid", kUuidHex}));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    // Same vendor id as the identity of device 5 but another product id, so a rule for device 5's
    // product must not reach it.
    ASSERT_TRUE(rig.command("emulate 6 loopback vid=0x1234 pid=0x9999 state=1 product=Other"));
    ASSERT_NO_FATAL_FAILURE(rig.startClient());
    ASSERT_TRUE(rig.waitForListing("Other")) << rig.diagnostics();
    ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();

    ClientState state = clientState(rig);
    ASSERT_TRUE(state.parsed) << rig.request("GET CLIENT STATE").out;
    EXPECT_EQ(state.servers, 1);
    EXPECT_EQ(state.connection["uuid"], kUuidBase64);
    EXPECT_EQ(state.connection["ip"], "127.0.0.1");
    EXPECT_EQ(state.connection["port"], std::to_string(rig.port));
    EXPECT_EQ(state.connection["serverName"], kServerName);
    EXPECT_EQ(state.connection["hostname"], kHostName);
    ASSERT_EQ(state.devices.size(), 2u);
    EXPECT_EQ(state.devices[5].comPortName, "-");
    // "not-set" is the document's value for a device without a rule, unlike "(none)" for a missing
    // attribute.
    EXPECT_EQ(state.devices[5].autoUse, "not-set");
    EXPECT_EQ(state.devices[6].autoUse, "not-set");

    // The connection id read from the document addresses event 106, which names the port of
    // address 5 on that connection.
    const std::string connectionId = state.connection["connectionId"];
    EXPECT_EQ(rig.request("EVT,<AddressConnIdStringPayload eventId=\"106\" address=\"5\" connectionId=\"" +
                          connectionId + "\" string=\"/dev/ttyUSB7\"/>")
                  .out,
              "OK\n");
    EXPECT_EQ(rig.request("AUTO USE DEVICE," + kDevice).out, "OK\n");
    // Rule and port name take effect asynchronously, so the document is polled; state is
    // reassigned inside, and the checks below read the last snapshot.
    EXPECT_TRUE(waitUntil(
        [&] {
            state = clientState(rig);
            return state.devices[5].autoUse == "device" && state.devices[5].comPortName == "/dev/ttyUSB7";
        },
        5s))
        << rig.request("GET CLIENT STATE").out;
    // The other device has another product id: no rule, no port name.
    EXPECT_EQ(state.devices[6].autoUse, "not-set");
    EXPECT_EQ(state.devices[6].comPortName, "-");
}

namespace {
// The syslog is captured and /var/log is a tmpfs, so the test can write /var/log/syslog itself.
Options debugOptions()
{
    Options o = UseRig::options();
    o.syslog = true;
    o.tmpfs = {"/var/log"};
    return o;
}

const std::string kExtract = "/tmp/velkaro_driver.log";

// Switches debug mode on and returns the marker the driver wrote into the
// system log; the test then plays the system log's file.
std::string debugOn(UseRig& rig, const std::string& seenBefore)
{
    // Event 5 with an empty string toggles debug mode; called here when it is off, it switches it
    // on.
    EXPECT_EQ(rig.request("EVT,<StringPayload eventId=\"5\" string=\"\"/>").out, "OK\n");
    std::string marker;
    waitUntil(
        [&] {
            for (const std::string& record : rig.sb.syslog().records()) {
                std::smatch m;
                // seenBefore skips the marker of an earlier period still among the records; with
                // several matches the last one wins.
                if (std::regex_search(record, m, std::regex("qzcl debug on ([0-9]+), 1")) && m[1] != seenBefore)
                    marker = m[1];
            }
            return !marker.empty();
        },
        5s);
    return marker;
}

// Exactly what the extract must hold: the "on" line, one kernel line and the "off" line for this
// marker; with marker 42 the kernel line reads "usb 42".
std::string periodLines(const std::string& marker)
{
    return "Dec 14 10:00:01 host qzcl: qzcl debug on " + marker + ", 1\n" + "Dec 14 10:00:02 host kernel: usb " +
           marker + "\n" + "Dec 14 10:00:03 host qzcl: qzcl debug off " + marker + ", 0\n";
}

void writeSystemLog(UseRig& rig, const std::string& marker)
{
    // Replaces the whole system log; the "before" and "after" lines outside the period must not
    // reach the extract.
    rig.sb.writeFile("/var/log/syslog", "Dec 14 10:00:00 host kernel: before\n" + periodLines(marker) +
                                            "Dec 14 10:00:04 host kernel: after\n");
}

}  // namespace

// The second switch cuts the period out of the system log into a file only
// root can read; a link planted at that path is neither followed nor removed,
// and the user is told of the failure instead of being pointed to it.
TEST(ClientState, DebugModeExtractsItsPeriodAndNeverFollowsALink)
{
    UseRig rig(debugOptions());
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    ASSERT_NO_FATAL_FAILURE(rig.startClient());
    const std::string finished = "Debugging information can be found on this machine in " + kExtract;
    // Error 40 is the ELOOP text, the error an open that refuses to follow a symbolic link gives.
    const std::string failed =
        "Debugging information could not be written to " + kExtract + ", error 40 (Too many levels of symbolic links)";

    const std::string first = debugOn(rig, "");
    ASSERT_FALSE(first.empty()) << rig.diagnostics();
    EXPECT_TRUE(waitUntil(
        [&] { return rig.log().find("Would you like to use Debug Mode? -> defaulting to YES") != std::string::npos; },
        3s))
        << rig.log();
    writeSystemLog(rig, first);
    rig.sb.writeFile("/tmp/victim", "precious");
    // The link stands at the extract's path before the second switch, so the extract meets it when
    // written.
    ASSERT_EQ(rig.sb.run(Command({"ln", "-s", "/tmp/victim", kExtract})).status, ExitStatus::code(0));
    EXPECT_EQ(rig.request("EVT,<StringPayload eventId=\"5\" string=\"\"/>").out, "OK\n");
    // The "off" marker shows the second switch was handled before the log and the link are
    // checked.
    ASSERT_TRUE(rig.sb.syslog().waitFor("qzcl debug off " + first + ", 0", 5s)) << rig.diagnostics();
    EXPECT_TRUE(waitUntil([&] { return occurrences(rig.log(), failed) == 1; }, 5s)) << rig.log();
    EXPECT_EQ(occurrences(rig.log(), finished), 0u) << rig.log();
    // Following the link would have overwritten the victim; the link itself must also still exist.
    EXPECT_EQ(rig.sb.readFile("/tmp/victim"), "precious");
    EXPECT_EQ(rig.sb.run(Command({"test", "-L", kExtract})).status, ExitStatus::code(0));
    // Written before the log line, but read from the pipe by the sandbox's own thread.
    EXPECT_TRUE(waitUntil(
        [&] {
            return rig.client->output(Stream::Err).find("at debug finished, Too many levels of symbolic links") !=
                   std::string::npos;
        },
        5s))
        << rig.client->output(Stream::Err);

    // With the link gone the next period can be extracted; the failure count must stay at one.
    ASSERT_EQ(rig.sb.run(Command({"rm", kExtract})).status, ExitStatus::code(0));
    const std::string second = debugOn(rig, first);
    ASSERT_FALSE(second.empty()) << rig.diagnostics();
    writeSystemLog(rig, second);
    EXPECT_EQ(rig.request("EVT,<StringPayload eventId=\"5\" string=\"\"/>").out, "OK\n");
    EXPECT_TRUE(waitUntil([&] { return occurrences(rig.log(), finished) == 1; }, 5s)) << rig.log();
    EXPECT_EQ(occurrences(rig.log(), failed), 1u) << rig.log();
    // Only the period of the second marker, nothing from outside it.
    EXPECT_EQ(rig.sb.readFile(kExtract), periodLines(second));
    // Mode 600 and owner uid 0: readable by root alone.
    EXPECT_EQ(rig.sb.run(Command({"stat", "-c", "%a %u", kExtract})).out, "600 0\n");
}

// A device in use: the request is refused with a message and the client
// keeps running.
TEST(ClientState, InstallServiceWhileADeviceIsInUseOnlyShowsAMessage)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    ASSERT_NO_FATAL_FAILURE(rig.startClient());
    ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();
    EXPECT_EQ(rig.request("USE," + kDevice).out, "OK\n");
    // The kernel side of the attached device, used to enumerate it.
    auto kernel = rig.attached();
    ASSERT_TRUE(kernel) << rig.diagnostics();
    // Enumerated: the driver has long counted the device as bound.
    ASSERT_TRUE(enumerate(*kernel)) << rig.diagnostics();

    // Event 90 asks to install the client as a service; the refusal shows only as a log line, the
    // reply is still "OK".
    EXPECT_EQ(rig.request("EVT,<StringPayload eventId=\"90\" string=\"\"/>").out, "OK\n");
    EXPECT_TRUE(waitUntil(
        [&] {
            return rig.log().find("You must stop using all USB devices before installing the client as a service") !=
                   std::string::npos;
        },
        5s))
        << rig.log();
    // Not installed, and the client process is still alive afterwards.
    EXPECT_EQ(rig.request("IS SERVICE").out, "FALSE\n");
    EXPECT_TRUE(rig.client->running());
}
