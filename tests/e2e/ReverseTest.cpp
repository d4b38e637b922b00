// Servers that connect to the client: the plain and the TLS reverse
// listeners of the real client, dialled by the simulated server.
#include "ReverseRig.h"
#include "Sandbox.h"
#include "SimServerProcess.h"
#include "UseDevice.h"
#include "UseRig.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;
using namespace sandbox;
using namespace std::chrono_literals;

TEST(Reverse, PlainAndTlsServersDialInAndAreListedEachByItsOwnSourcePort)
{
    ReverseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startClient("ReverseLookup=1\nSSLReverseLookup=1\n"));
    auto plainA = rig.dial(17600, "PlainA");
    auto plainB = rig.dial(17600, "PlainB");
    auto secure = rig.dial(17599, "Secure", "server");
    for (auto* server : {&plainA, &plainB, &secure})
        ASSERT_TRUE((*server)->waitForLine(std::regex("^RECV type=9 .*"), scaledTimeout(10s)))
            << (*server)->output() << "\nlog:\n" << rig.log();
    EXPECT_TRUE(secure->waitForLine(std::regex("^TLS conn=[0-9]+ version=TLSv1.2 .*"), scaledTimeout(1s)));
    std::string list;
    EXPECT_TRUE(waitUntil(
        [&] {
            list = rig.request("LIST").out;
            return list.find("PlainA") != std::string::npos && list.find("PlainB") != std::string::npos &&
                   list.find("Secure") != std::string::npos;
        },
        5s))
        << list;

    const std::string log = rig.stopClient();
    EXPECT_NE(log.find("ReverseLookupService listening on port 17600 \n"), std::string::npos) << log;
    EXPECT_NE(log.find("SSLReverseLookupService listening on port 17599 \n"), std::string::npos) << log;
}

TEST(Reverse, PreferIPv6ListensDualStackAndNamesAnIPv4PeerPlainly)
{
    ReverseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startClient("SSLReverseLookup=1\n", {"-p"}));
    auto secure = rig.dial(17599, "Secure", "server");
    ASSERT_TRUE(secure->waitForLine(std::regex("^RECV type=9 .*"), scaledTimeout(10s))) << secure->output() << rig.log();
    // A refused peer's text names the transport's host: the plain IPv4 address.
    auto stranger = rig.dial(17599, "Stranger", "other-server");
    ASSERT_TRUE(stranger->waitForLine(std::regex("^ERROR conn=1 tls .*"), scaledTimeout(10s))) << stranger->output();
    const std::string log = rig.stopClient();
    EXPECT_NE(log.find("SSLReverseLookupService listening on port 17599 (IPv6 dual-stack)"), std::string::npos) << log;
    EXPECT_NE(log.find("Reverse SSL Error -0x2700 during SSL handshake when connecting to 127.0.0.1:"),
              std::string::npos)
        << log;
}

TEST(Reverse, FailedTlsHandshakeIsLoggedAndAddsNoServer)
{
    ReverseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startClient("SSLReverseLookup=1\n"));
    auto stranger = rig.dial(17599, "Stranger", "other-server");
    ASSERT_TRUE(stranger->waitForLine(std::regex("^ERROR conn=1 tls .*"), scaledTimeout(10s))) << stranger->output();
    EXPECT_EQ(rig.request("LIST").out.find("Stranger"), std::string::npos);
    const std::string log = rig.stopClient();
    EXPECT_TRUE(std::regex_search(log, std::regex("Reverse SSL Error -0x2700 during SSL handshake when connecting to "
                                                  "127\\.0\\.0\\.1:[0-9]+, X509 - Certificate verification failed")))
        << log;
}

TEST(Reverse, TogglesStartAndStopTheListenersAndABusyPortIsReported)
{
    ReverseRig rig;
    // Something else holds the TLS listener's port.
    auto holder = rig.sb.spawn(Command({kSimServer, "--port", "17599"}));
    ASSERT_TRUE(holder->waitForLine(std::regex("^PORT 17599$"), scaledTimeout(5s))) << holder->output(Stream::Err);
    ASSERT_NO_FATAL_FAILURE(rig.startClient(""));

    EXPECT_EQ(rig.request("REVERSE ON").out, "OK\n");
    auto plain = rig.dial(17600, "Plain");
    ASSERT_TRUE(plain->waitForLine(std::regex("^RECV type=9 .*"), scaledTimeout(10s))) << plain->output() << rig.log();
    EXPECT_EQ(rig.request("SSLREVERSE").out, "OK\n");

    // Stopping an idle listener takes at most about its one-second wait.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.request("REVERSE OFF").out, "OK\n");
    EXPECT_EQ(rig.request("VERSION").status, ExitStatus::code(0));
    EXPECT_LT(std::chrono::steady_clock::now() - before, scaledTimeout(3s));
    EXPECT_TRUE(waitUntil([&] { return rig.sb.readFile(kConfig).value_or("").find("ReverseLookup=0") != std::string::npos; }, 3s));

    const std::string log = rig.stopClient();
    EXPECT_NE(log.find("ReverseLookupService listening on port 17600 \n"), std::string::npos) << log;
    EXPECT_NE(log.find("ReverseLookupService stopped"), std::string::npos) << log;
    // The user learns which address and port could not be had, and why.
    EXPECT_TRUE(std::regex_search(log, std::regex("ERROR :Failed to initialize the SSLReverseLookupService due to an "
                                                  "error: [^\n]*(0\\.0\\.0\\.0|::) port 17599, bind failed: "
                                                  "Address already in use")))
        << log;
}

// The user said yes to the servers of the hub list, not to whoever dials
// in from a hub's address: a dial-in's port is the source port it chose, so
// it may even pose with a listed hub's port. Its request to use its device
// is logged and nothing is asked; the listed hub's own request is honoured.
TEST(Reverse, ADialInPosingAsAManualHubCannotHaveItsDeviceUsedUnasked)
{
    userig::UseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", "Hub", "--hostname", "hubhost"}));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + userig::kIdentity + " product=HubLoop"));
    // Nothing listens on the second hub's port.
    const std::string posedPort = "17575";
    ASSERT_NO_FATAL_FAILURE(rig.startClientWithConfig("[General]\nLanguage=EN-US\nReverseLookup=1\n[Settings]\n"
                                                      "ManualHubs=127.0.0.1:" + std::to_string(rig.port) +
                                                      ",127.0.0.1:" + posedPort + "\n"));
    ASSERT_TRUE(rig.waitForListing("HubLoop")) << rig.diagnostics();
    ASSERT_TRUE(rig.command("send 67 address=5"));
    EXPECT_TRUE(rig.received(25)) << rig.diagnostics();

    auto poser = rig.sb.spawn(Command({kSimServer, "--dial", "127.0.0.1:17600", "--dial-source-port", posedPort,
                                       "--name", "Poser", "--hostname", "poserhost", "--hex-limit", "64"}));
    ASSERT_TRUE(poser->waitForLine(std::regex("^RECV type=9 .*"), scaledTimeout(10s)))
        << poser->output() << poser->output(Stream::Err) << rig.diagnostics();
    ASSERT_TRUE(simCommand(*poser, "emulate 6 loopback " + userig::kIdentity + " product=PoserKeys"));
    ASSERT_TRUE(rig.waitForListing("PoserKeys")) << rig.diagnostics();
    ASSERT_TRUE(simCommand(*poser, "send 67 address=6"));
    ASSERT_TRUE(waitUntil(
        [&] {
            return rig.log().find("Server 127.0.0.1:" + posedPort + " asked this client to use device 6; neither") !=
                   std::string::npos;
        },
        scaledTimeout(5s)))
        << rig.diagnostics() << "\nposer:\n" << poser->output();
    EXPECT_FALSE(poser->waitForLine(std::regex("^RECV type=25 .*"), 500ms)) << poser->output();
}

// A peer that dials in from the address and port of a hub the user lists,
// and stays, is no copy of that hub: the hub added is connected at once
// beside it, and its removal closes the hub, not the peer.
struct PosingListener {
    const char* name;
    int port;
    const char* certificate;  // "" for the plain listener
};

void PrintTo(const PosingListener& c, std::ostream* os) { *os << c.name; }

class PeerPosingAsAHub : public testing::TestWithParam<PosingListener> {};

TEST_P(PeerPosingAsAHub, KeepsNeitherTheHubOutNorItsRemovalFromTheHub)
{
    const PosingListener& c = GetParam();
    ReverseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startClient("ReverseLookup=1\nSSLReverseLookup=1\n"));
    // Nothing listens on the hub's port yet, so the peer can take it.
    const std::string hubPort = "17575";
    auto poser = rig.dial(c.port, "PoserPeer", c.certificate, {"--dial-source-port", hubPort});
    ASSERT_TRUE(poser->waitForLine(std::regex("^RECV type=9 .*"), scaledTimeout(10s)))
        << poser->output() << poser->output(Stream::Err) << rig.log();
    // The hub comes up on its port, which the peer's connection still uses.
    const SimServerProcess hub =
        startSimServer(rig.sb, {"--port", hubPort, "--serial", "ListedHub", "--name", "ListedHub"});
    ASSERT_EQ(hub.port, 17575);
    EXPECT_EQ(rig.request("MANUAL HUB ADD,127.0.0.1:" + hubPort).out, "OK\n");
    EXPECT_TRUE(hub.process->waitForLine(std::regex("^RECV type=9 .*"), scaledTimeout(5s)))
        << hub.process->output() << rig.log();
    std::string list;
    EXPECT_TRUE(waitUntil(
        [&] {
            list = rig.request("LIST").out;
            return list.find("ListedHub") != std::string::npos && list.find("PoserPeer") != std::string::npos;
        },
        scaledTimeout(5s)))
        << list;

    EXPECT_EQ(rig.request("MANUAL HUB REMOVE,127.0.0.1:" + hubPort).out, "OK\n");
    EXPECT_TRUE(waitUntil(
        [&] {
            list = rig.request("LIST").out;
            return list.find("ListedHub") == std::string::npos;
        },
        scaledTimeout(5s)))
        << list;
    EXPECT_NE(list.find("PoserPeer"), std::string::npos) << list;
    rig.stopClient();
}

INSTANTIATE_TEST_SUITE_P(Reverse, PeerPosingAsAHub,
                         testing::Values(PosingListener{"Plain", 17600, ""},
                                         PosingListener{"Tls", 17599, "server"}),
                         [](const testing::TestParamInfo<PosingListener>& info) { return info.param.name; });

// The configuration's folder is read-only: a switch of a running listener
// that the file cannot take is answered with the reason and changes nothing,
// so the listener still takes servers, the status still says on, and an
// " ON" that follows has nothing to start.
TEST(Reverse, ASwitchTheFileCannotTakeLeavesTheListenerRunning)
{
    struct Case {
        std::string request;
        std::string status;  // its line in LIST
        int port;
        std::string certificate;
    };
    const std::vector<Case> cases = {
        {"REVERSE OFF", "Reverse Lookup currently on", 17600, ""},
        {"REVERSE", "Reverse Lookup currently on", 17600, ""},
        {"SSLREVERSE OFF", "Reverse SSL Lookup currently on", 17599, "server"},
        {"SSLREVERSE", "Reverse SSL Lookup currently on", 17599, "server"},
    };
    ReverseRig rig;
    const std::string dir = "/tmp/conf";
    rig.configPath = dir + "/qzcl.ini";
    rig.sb.makeDir(dir);
    ASSERT_EQ(rig.sb.makeMountPoint(dir).status, ExitStatus::code(0));
    ASSERT_NO_FATAL_FAILURE(rig.startClient("ReverseLookup=1\nSSLReverseLookup=1\n"));
    const RunResult readOnly = rig.sb.makeReadOnly(dir);
    ASSERT_EQ(readOnly.status, ExitStatus::code(0)) << readOnly.err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(rig.request(c.request).out, "ERROR: Configuration not saved: Read-only file system\n");
        EXPECT_NE(rig.request("LIST").out.find(c.status), std::string::npos);
        auto server = rig.dial(c.port, "After" + std::to_string(&c - cases.data()), c.certificate);
        EXPECT_TRUE(server->waitForLine(std::regex("^RECV type=9 .*"), scaledTimeout(10s)))
            << server->output() << rig.log();
        EXPECT_EQ(rig.request(c.request.substr(0, c.request.find(' ')) + " ON").out, "OK\n");
    }
    rig.stopClient();
}
