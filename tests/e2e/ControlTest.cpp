// Control requests answered from what the client knows of its servers: the
// real client and the simulated server program, both inside a sandbox.
#include "E2ePaths.h"
#include "Sandbox.h"
#include "SimServerProcess.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;
using namespace sandbox;
using namespace std::chrono_literals;

namespace {

// Drives the client's control mode against a simulated server inside a sandbox and compares each
// reply with exact expected text. Each test starts its simulated server first, then starts the
// client with a configuration whose ManualHubs entry names that server, and waits for the client
// to log that its IPC is ready before sending requests. Replies that depend on what the client has
// learnt from the server are polled with requestUntil; replies that are fixed are requested once.
// kHeader and kFooter frame every LIST reply, so a client that knows no server answers with the
// two joined.
const std::string kHeader =
    "Tovrenet IPC, below are the available devices:\n(Value in brackets = address, * = Auto-Use)\n\n";
// These are the states a client reports when its configuration sets none of them, and no
// configuration written in this file sets any of them.
const std::string kFooter =
    "\nAuto-Find currently on\nAuto-Use All currently off\nReverse Lookup currently off\n"
    "Reverse SSL Lookup currently off\nTovrenet not running as a service\n";
// The server's id for this client's connection, and another client's.
const std::string kClientUuid = "0102030405060708090a0b0c0d0e0f10";
// Given to the printer as its bound-uuid, so that device is held by a client other than the one
// under test.
const std::string kOtherUuid = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

std::string configWithHubs(const std::string& hubs)
{
    return "[General]\nLanguage=EN-US\n[Settings]\nManualHubs=" + hubs + "\n";
}

// Requests sent before the log shows the IPC line would find no running client. On a time-out this
// only records a failure, with the log and stderr attached, and still returns the process so the
// test goes on.
std::shared_ptr<SandboxProcess> startClient(Sandbox& sb, const std::string& config)
{
    sb.writeFile(kConfig, config);
    auto client = sb.spawn(Command({kQzcl, "-c", kConfig, "-l", kLog}));
    EXPECT_TRUE(sb.waitForFile(kLog, 5s, std::regex("IPC available at")))
        << sb.readFile(kLog).value_or("(no log)") << client->output(Stream::Err);
    return client;
}

// Runs a second client in control mode and returns only its stdout. The exit status is ignored,
// and the reply keeps the line end that the control client adds.
std::string request(Sandbox& sb, const std::string& text)
{
    RunResult r = sb.run(Command({kQzcl, "-t", text}));
    return r.out;
}

// The reply once it satisfies `done`, else the last one seen.
std::string requestUntil(Sandbox& sb, const std::string& text, const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds timeout = 6s)
{
    std::string reply;
    // waitUntil keeps calling the lambda until done accepts the reply or the timeout passes.
    // Either way, reply holds the last answer, so a failing check shows what the client said last.
    waitUntil(
        [&] {
            reply = request(sb, text);
            return done(reply);
        },
        timeout);
    return reply;
}

// A server named Lab with host name labhost: one free disk and one printer
// used by another client that shows who it is.
SimServerProcess startLab(Sandbox& sb)
{
    // ASSERT macros cannot be used in a function that returns a value. Setup failures are
    // therefore EXPECTs, and the server is returned in every case.
    SimServerProcess server = startSimServer(sb, {"--name", "Lab", "--hostname", "labhost", "--serial", "SER-1",
                                               "--version", "3.8.1", "--interface", "eth0", "--uuid", kClientUuid});
    EXPECT_TRUE(simCommand(*server.process, "device add 5 vid=0x0403 pid=0x0001 vendor=ACME product=Disk state=1"));
    // The holder fields given here are what DEVICE INFO later reports as the user, the address and
    // the host name.
    EXPECT_TRUE(simCommand(*server.process, "device add 6 vid=0x04b8 pid=0x0202 vendor=Epson product=Printer state=3 "
                                "client-id=bob bound-host=bobs-pc ip=0x0700000a serial=PR-77 bound-uuid=" +
                                    kOtherUuid));
    return server;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

}  // namespace

// With an empty ManualHubs the client knows no server, so the reply can be checked at once without
// polling.
TEST(ServerReplies, ListWithoutServersHasOnlyTheHeaderAndTheStates)
{
    Sandbox sb;
    auto client = startClient(sb, configWithHubs(""));
    EXPECT_EQ(request(sb, "LIST"), kHeader + kFooter);
}

TEST(ServerReplies, ListShowsEachServerAndItsDevices)
{
    Sandbox sb;
    SimServerProcess server = startLab(sb);
    // A zero port leaves the client nothing to connect to, so the test stops here.
    ASSERT_NE(server.port, 0);
    auto client = startClient(sb, configWithHubs("127.0.0.1:" + std::to_string(server.port)));

    // The printer, 6, was added after the disk, 5, and is listed above it; the second check relies
    // on the same newest-first order. A line with no in-use part still ends with a blank before
    // the line end.
    const std::string expected = kHeader + "Lab (labhost:" + std::to_string(server.port) +
                                 ") \n"
                                 "   --> Printer (labhost.6) (In-use by:bob at 10.0.0.7)\n"
                                 "   --> Disk (labhost.5) \n" +
                                 kFooter;
    // Polled because the client learns the devices only after it has connected. The lower-case
    // request also shows that list is accepted.
    EXPECT_EQ(requestUntil(sb, "list", [&](const std::string& r) { return r == expected; }), expected)
        << server.process->output() << "\nlog: " << sb.readFile(kLog).value_or("(none)");

    // A device the server drops leaves the list; one it adds comes in first.
    ASSERT_TRUE(simCommand(*server.process, "device remove 5"));
    ASSERT_TRUE(simCommand(*server.process, "device add 9 vid=1 pid=2 product=Pad state=1 nickname=Tablet"));
    // The nickname of device 9 replaces its product name in the listing.
    const std::string changed = kHeader + "Lab (labhost:" + std::to_string(server.port) +
                                ") \n"
                                "   --> Tablet (labhost.9) \n"
                                "   --> Printer (labhost.6) (In-use by:bob at 10.0.0.7)\n" +
                                kFooter;
    EXPECT_EQ(requestUntil(sb, "LIST", [&](const std::string& r) { return r == changed; }), changed);
}

TEST(ServerReplies, DeviceAndServerInfoDescribeWhatTheServerReported)
{
    Sandbox sb;
    SimServerProcess server = startLab(sb);
    ASSERT_NE(server.port, 0);
    auto client = startClient(sb, configWithHubs("127.0.0.1:" + std::to_string(server.port)));
    // Waits until the client has learnt device 6, so the single requests below do not race the
    // first device report.
    ASSERT_TRUE(contains(requestUntil(sb, "LIST", [](const std::string& r) { return contains(r, "labhost.6"); }),
                         "labhost.6"))
        << server.process->output() << "\nlog: " << sb.readFile(kLog).value_or("(none)");

    struct Case {
        std::string request;
        std::string reply;
    };
    // The cases cover a held device, a free device (which has no SERIAL line), the numeric
    // address, an unknown device number (empty reply), an upper-case host (rejected), and a lookup
    // by host name rather than server name (empty reply).
    const std::vector<Case> cases = {
        {"DEVICE INFO,labhost.6",
         "ADDRESS: labhost.6\nVENDOR: Epson\nVENDOR ID: 0x04b8\nPRODUCT: Printer\nPRODUCT ID: 0x0202\n"
         "SERIAL: PR-77\nIN USE BY: bob AT 10.0.0.7 (bobs-pc)\n"},
        {"DEVICE INFO,labhost.5",
         "ADDRESS: labhost.5\nVENDOR: ACME\nVENDOR ID: 0x0403\nPRODUCT: Disk\nPRODUCT ID: 0x0001\n"
         "IN USE BY: NO ONE\n"},
        // The first connection gets id 1: the numeric form names the same device.
        {"DEVICE INFO,4294967301", "ADDRESS: labhost.5\nVENDOR: ACME\nVENDOR ID: 0x0403\nPRODUCT: Disk\n"
                                   "PRODUCT ID: 0x0001\nIN USE BY: NO ONE\n"},
        {"DEVICE INFO,labhost.7", ""},
        {"DEVICE INFO,LABHOST.5", "ERROR: invalid address"},
        {"SERVER INFO,labhost", ""},
    };
    // The control client prints each reply with a line end.
    for (const Case& c : cases)
        EXPECT_EQ(request(sb, c.request), c.reply + "\n") << c.request;

    // The blanks around the name are trimmed. The reply ends with its own line end plus the
    // control client's. The regex accepts any uptime, and expects CONNECTION ID 1 because this is
    // the server's first connection.
    const std::string info = request(sb, "SERVER INFO, Lab ");
    EXPECT_TRUE(std::regex_match(info, std::regex("NAME: Lab\nVERSION: 3\\.8\\.1\nSTATE: Logged in\n"
                                                  "ADDRESS: 127\\.0\\.0\\.1 \\(127\\.0\\.0\\.1\\)\nPORT: " +
                                                  std::to_string(server.port) +
                                                  "\nCONNECTED FOR: [0-9]+ sec\nCONNECTION ID: 1\n"
                                                  "INTERFACE: eth0\nSERIAL NUMBER: SER-1\n\n")))
        << info;
}

// Checks that MANUAL HUB ADD connects at once, saves the hub and lists it, and that REMOVE
// disconnects the server and clears the hub from both places.
TEST(ServerReplies, ManualHubsAreAddedListedAndRemoved)
{
    Sandbox sb;
    SimServerProcess server = startSimServer(sb, {"--name", "Lab", "--hostname", "hubhost"});
    ASSERT_NE(server.port, 0);
    // Taken before the client starts, so the sleep below counts from the start and not from when
    // startClient returned.
    const auto started = std::chrono::steady_clock::now();
    auto client = startClient(sb, configWithHubs(""));
    // Past the delayed start of the manual lookup, so only the request can connect.
    std::this_thread::sleep_until(started + 1500ms);
    const std::string hub = "127.0.0.1:" + std::to_string(server.port);

    // The server's type=9 receipt must follow this moment within the scaled two seconds, which
    // rules out a connection made by the client's own delayed lookup.
    const auto asked = std::chrono::steady_clock::now();
    // The blanks around the address are trimmed: the saved entry and the listing below show the
    // bare address.
    EXPECT_EQ(request(sb, "MANUAL HUB ADD, " + hub + " "), "OK\n");
    ASSERT_TRUE(server.process->waitForLine(std::regex("^RECV type=9 .*"), 3s))
        << server.process->output() << "\nlog: " << sb.readFile(kLog).value_or("(none)");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, scaledTimeout(2s));
    // The hub's own line end, plus the line end the control client adds.
    EXPECT_EQ(request(sb, "MANUAL HUB LIST"), hub + "\n\n");
    EXPECT_TRUE(contains(sb.readFile(kConfig).value_or(""), "ManualHubs=" + hub + "\n"));
    const std::string listed = kHeader + "Lab (hubhost:" + std::to_string(server.port) + ") \n" + kFooter;
    EXPECT_EQ(requestUntil(sb, "LIST", [&](const std::string& r) { return r == listed; }), listed);

    // With no blank after the comma, this covers the other spelling of the argument.
    EXPECT_EQ(request(sb, "MANUAL HUB REMOVE," + hub), "OK\n");
    // The server's only connection, number 1, must be closed before the list and the configuration
    // are checked.
    EXPECT_TRUE(server.process->waitForLine("DISCONNECTED conn=1", 3s)) << server.process->output();
    EXPECT_EQ(request(sb, "MANUAL HUB LIST"), "\n");
    EXPECT_TRUE(contains(sb.readFile(kConfig).value_or(""), "ManualHubs=\n")) << sb.readFile(kConfig).value_or("");
    EXPECT_EQ(requestUntil(sb, "LIST", [&](const std::string& r) { return r == kHeader + kFooter; }),
              kHeader + kFooter);

    // After the hub changes, a SIGTERM must still end the client with status 0.
    ASSERT_TRUE(client->signal(SIGTERM));
    EXPECT_EQ(client->wait(5s), ExitStatus::code(0)) << client->output(Stream::Err);
}
