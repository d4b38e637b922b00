// Servers that connect to the client: the plain and the TLS reverse
// listeners of the real client, dialled by the simulated server.
#include "ReverseRig.h"
#include "Sandbox.h"
#include "SimServerProcess.h"
#include "UseDevice.h"
#include "UseRig.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <signal.h>

#include <memory>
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
    EXPECT_EQ(rig.request("SSLREVERSE").out, "ERROR: The lookup could not be started, port 17599 is in use\n");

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

// Another user listens on a listener's port first: root's switch is an
// error that names the port, LIST and HELP say the listener is off, and it
// takes the port at the first lookup refresh after the port is free, where
// root's servers reach it.
TEST(Reverse, APortAnotherUserHoldsIsAnErrorUntilARefreshFindsItFree)
{
    struct Case {
        std::string request;
        int port;
        std::string status;  // its line in LIST, without the state
        std::string help;    // its line in HELP, without the action
        std::string certificate;
    };
    const std::vector<Case> cases = {
        {"REVERSE ON", 17600, "Reverse Lookup currently ", "Turn reverse lookup ", ""},
        {"SSLREVERSE", 17599, "Reverse SSL Lookup currently ", "Turn reverse SSL lookup ", "server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        ReverseRig rig;
        const std::string port = std::to_string(c.port);
        Command holding({kSimServer, "--port", port});
        holding.uid = kNobody;
        auto holder = rig.sb.spawn(holding);
        ASSERT_TRUE(holder->waitForLine(std::regex("^PORT " + port + "$"), scaledTimeout(5s)))
            << holder->output(Stream::Err);
        // A refresh each second: the bound the test waits for.
        ASSERT_NO_FATAL_FAILURE(rig.startClient("AutoRefreshLookupPeriod=1\n"));

        EXPECT_EQ(rig.request(c.request).out, "ERROR: The lookup could not be started, port " + port + " is in use\n");
        EXPECT_NE(rig.request("LIST").out.find(c.status + "off\n"), std::string::npos);
        EXPECT_NE(rig.request("HELP").out.find(c.help + "on:"), std::string::npos);

        ASSERT_TRUE(holder->signal(SIGTERM));
        holder->wait(scaledTimeout(5s));
        EXPECT_TRUE(waitUntil([&] { return rig.request("LIST").out.find(c.status + "on\n") != std::string::npos; },
                              scaledTimeout(5s)))
            << rig.log();
        auto server = rig.dial(c.port, "Root", c.certificate);
        EXPECT_TRUE(server->waitForLine(std::regex("^RECV type=9 .*"), scaledTimeout(10s)))
            << server->output() << rig.log();
        EXPECT_NE(rig.request("HELP").out.find(c.help + "off:"), std::string::npos);
        rig.stopClient();
    }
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

namespace {

// The connection id of the server that lists `product` in GET CLIENT STATE;
// empty when none does.
std::string connectionIdListing(const std::string& state, const std::string& product)
{
    tinyxml2::XMLDocument doc;
    if (doc.Parse(state.c_str(), state.size()) != tinyxml2::XML_SUCCESS || doc.RootElement() == nullptr)
        return "";
    for (auto* server = doc.RootElement()->FirstChildElement(); server; server = server->NextSiblingElement()) {
        const char* id = nullptr;
        bool lists = false;
        for (auto* e = server->FirstChildElement(); e; e = e->NextSiblingElement()) {
            if (std::string(e->Name()) == "connection")
                id = e->Attribute("connectionId");
            else if (std::string(e->Name()) == "device" && e->Attribute("product", product.c_str()))
                lists = true;
        }
        if (lists && id != nullptr)
            return id;
    }
    return "";
}

} // namespace

// While root's listed hub is down, a peer dials in from the hub's port with
// that hub's server name, host name and serial and a device of its own; the
// hub comes back and both stay. What root names by the hub's host name,
// serial or address goes to the hub it connected to; the peer, connected
// first and so with the lower id, gets none of it, and LIST shows both.
TEST(Reverse, APeerPosingAsADownHubGetsNoneOfTheRequestsThatNameTheHub)
{
    userig::UseRig rig;
    const std::vector<std::string> hubFacts = {"--name", "RootHub", "--hostname", "roothub", "--serial", "ROOTHUB-1",
                                               "--hex-limit", "64"};
    rig.sb.writeFile(rig.configPath, "[General]\nLanguage=EN-US\nReverseLookup=1\nAutoRefreshLookupPeriod=1\n"
                                     "[Settings]\nManualHubs=127.0.0.1:17602\n");
    rig.client = rig.sb.spawn(Command({kQzcl, "-c", rig.configPath, "-l", kLog}));
    rig.player = std::make_unique<KernelPlayer>(rig.sb, rig.client->pid());
    ASSERT_TRUE(waitUntil([&] { return rig.request("VERSION").status == ExitStatus::code(0); }, scaledTimeout(5s)))
        << rig.log();
    ASSERT_TRUE(waitUntil([&] { return rig.log().find("Could not connect to 127.0.0.1:17602") != std::string::npos; },
                          scaledTimeout(5s)))
        << rig.log();

    std::vector<std::string> peerArgs = {kSimServer, "--dial", "127.0.0.1:17600", "--dial-source-port", "17602"};
    peerArgs.insert(peerArgs.end(), hubFacts.begin(), hubFacts.end());
    auto peer = rig.sb.spawn(Command(peerArgs));
    ASSERT_TRUE(peer->waitForLine(std::regex("^RECV type=9 .*"), scaledTimeout(10s)))
        << peer->output() << peer->output(Stream::Err) << rig.log();
    ASSERT_TRUE(simCommand(*peer, "emulate 1 loopback " + userig::kIdentity + " product=PeerDisk"));
    ASSERT_TRUE(rig.waitForListing("PeerDisk")) << rig.diagnostics();

    std::vector<std::string> hubArgs = {"--port", "17602"};
    hubArgs.insert(hubArgs.end(), hubFacts.begin(), hubFacts.end());
    const SimServerProcess hub = startSimServer(rig.sb, hubArgs);
    ASSERT_EQ(hub.port, 17602);
    rig.server = hub.process;
    ASSERT_TRUE(rig.command("emulate 1 loopback " + userig::kIdentity + " product=HubDisk"));
    // The next refresh of the lookups connects the hub again.
    ASSERT_TRUE(rig.server->waitForLine(std::regex("^RECV type=9 .*"), scaledTimeout(10s))) << rig.diagnostics();
    ASSERT_TRUE(rig.waitForListing("HubDisk")) << rig.diagnostics();
    EXPECT_NE(rig.request("LIST").out.find("PeerDisk"), std::string::npos);

    EXPECT_EQ(rig.request("USE,roothub.1").out, "OK\n") << rig.diagnostics() << "\npeer:\n" << peer->output();
    EXPECT_TRUE(rig.received(25)) << rig.diagnostics();
    auto kernel = rig.attached();
    ASSERT_TRUE(kernel) << rig.diagnostics();
    EXPECT_EQ(rig.request("STOP USING,roothub.1").out, "OK\n") << rig.diagnostics();
    EXPECT_TRUE(rig.received(35)) << rig.diagnostics();
    EXPECT_EQ(rig.player->waitForDetach(scaledTimeout(5s)), 0) << rig.diagnostics();

    EXPECT_EQ(rig.request("SERVER RENAME,roothub:17602,Renamed").out, "OK\n");
    EXPECT_TRUE(rig.received(40)) << rig.diagnostics();
    // A hub text without a port names every server of the address, the
    // peer's too: it is the hub's, whose device is in use again.
    EXPECT_EQ(rig.request("USE,roothub.1").out, "OK\n") << rig.diagnostics();
    EXPECT_TRUE(rig.received(25)) << rig.diagnostics();
    const auto kernelAgain = rig.attached();
    ASSERT_TRUE(kernelAgain) << rig.diagnostics();
    EXPECT_EQ(rig.request("STOP USING ALL,127.0.0.1").out, "OK\n");
    EXPECT_TRUE(rig.received(35)) << rig.diagnostics();
    EXPECT_EQ(rig.player->waitForDetach(scaledTimeout(5s)), 0) << rig.diagnostics();
    // A use sent to the peer after that comes behind whatever the stop sent it.
    const std::string state = rig.request("GET CLIENT STATE").out;
    const std::string peerId = connectionIdListing(state, "PeerDisk");
    ASSERT_FALSE(peerId.empty()) << state;
    // The document shows both.
    ASSERT_FALSE(connectionIdListing(state, "HubDisk").empty()) << state;
    const std::string peerDevice = std::to_string((std::stoull(peerId) << 32) | 1);
    EXPECT_EQ(rig.request("USE," + peerDevice).out, "OK\n") << rig.diagnostics() << "\npeer:\n" << peer->output();
    ASSERT_TRUE(peer->waitForLine(std::regex("^RECV type=25 .*"), scaledTimeout(5s))) << peer->output();
    const std::string peerOutput = peer->output();
    const std::string before = peerOutput.substr(0, peerOutput.rfind("RECV type=25 "));
    EXPECT_EQ(before.find("RECV type=25 "), std::string::npos) << peerOutput;
    EXPECT_EQ(before.find("RECV type=35 "), std::string::npos) << peerOutput;
    EXPECT_EQ(before.find("RECV type=40 "), std::string::npos) << peerOutput;

    // The serial: root's list of reverse clients is asked of the hub, and
    // only the hub's answer is its reply. The peer answers unasked first;
    // its next device report, listed, comes after that answer.
    auto reverseList = rig.sb.spawn(Command({kQzcl, "-t", "LIST REVERSE,ROOTHUB-1"}));
    EXPECT_TRUE(rig.received(64)) << rig.diagnostics();
    ASSERT_TRUE(simCommand(*peer, "send 65 data=70656572"));  // "peer"
    ASSERT_TRUE(simCommand(*peer, "emulate 2 loopback " + userig::kIdentity + " product=PeerTwo"));
    ASSERT_TRUE(rig.waitForListing("PeerTwo")) << rig.diagnostics();
    ASSERT_TRUE(rig.command("send 65 data=687562"));  // "hub"
    EXPECT_EQ(reverseList->wait(scaledTimeout(5s)), ExitStatus::code(0));
    reverseList->waitForOutputEnd(scaledTimeout(1s));
    EXPECT_EQ(reverseList->output(), "hub\n");
    EXPECT_EQ(peer->output().find("RECV type=64 "), std::string::npos) << peer->output();
    EXPECT_EQ(rig.player->problems(), std::vector<std::string>());
}
