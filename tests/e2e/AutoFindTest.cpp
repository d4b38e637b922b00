// Auto-find in the sandbox's network namespace: lo carries a second address,
// 127.0.0.2, on which the client's only search socket lives, and the
// simulated server's responder answers on UDP 5353 of the same namespace.
#include "UseDevice.h"
#include "UseRig.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>

using namespace userig;
using namespace sandbox;
using namespace kernelside;
using namespace std::chrono_literals;

namespace {

// The base of every test's config; tests append their own keys.
const std::string kBaseConfig = "[General]\nLanguage=EN-US\n";

void addSecondLoopbackAddress(UseRig& rig)
{
    // Run inside the sandbox, so the address exists only in its namespace. A nonzero exit fails
    // the test with its stderr.
    RunResult r = rig.sb.run(Command({"ip", "addr", "add", "127.0.0.2/8", "dev", "lo"}));
    ASSERT_EQ(r.status, ExitStatus::code(0)) << r.err;
}

void startAnnouncingServer(UseRig& rig, const std::string& type, const std::vector<std::string>& more = {})
{
    // The second address is added before the server starts, so the client's search socket can bind
    // to it.
    ASSERT_NO_FATAL_FAILURE(addSecondLoopbackAddress(rig));
    std::vector<std::string> arguments = {"--name", kServerName, "--hostname", kHostName,
                                          "--mdns", type,        "--mdns-name", "Lab mDNS"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    ASSERT_NO_FATAL_FAILURE(rig.startServer(arguments));
    // The server's "MDNS <type>" line is the sign its responder is listening.
    ASSERT_TRUE(rig.server->waitForLine(std::regex("^MDNS " + type + "$"), 5s)) << rig.server->output();
}

// UDP sockets of the namespace other than the responder's: the search sockets.
int searchSockets(pid_t inNamespace)
{
    // /proc/<pid>/net/udp lists every UDP socket of that process's network namespace. Its first
    // line is a header, read and discarded.
    std::ifstream in("/proc/" + std::to_string(inNamespace) + "/net/udp");
    std::string line;
    std::getline(in, line);
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        // The first two fields are the slot and the local address as hexadecimal IP:port.
        fields >> slot >> local;
        // The responder's port 5353 appears as 14E9 in this file's hex form, so its socket is not
        // counted.
        if (local.size() > 5 && local.substr(local.size() - 5) != ":14E9")
            ++n;
    }
    return n;
}

}  // namespace

TEST(MdnsAutoFind, FoundServerIsLoggedIntoListedAndItsDeviceUsed)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(startAnnouncingServer(rig, "_qzusb._tcp"));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    ASSERT_NO_FATAL_FAILURE(rig.startClientWithConfig(kBaseConfig));
    ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();

    const std::string heard = rig.server->output();
    EXPECT_NE(heard.find("MDNS-QUERY name=_qzusb._tcp.local type=12 class=32769 len=35 from=127.0.0.2:"),
              std::string::npos) << heard;
    EXPECT_NE(heard.find("MDNS-QUERY name=_ssl_qzusb._tcp.local type=12 class=32769 len=39 from=127.0.0.2:"),
              std::string::npos) << heard;
    EXPECT_EQ(heard.find("from=127.0.0.1:"), std::string::npos) << heard;
    const std::string log = rig.log();
    EXPECT_NE(log.find("Auto-find (Bonjour) on"), std::string::npos) << log;
    EXPECT_NE(log.find("Auto-find (Bonjour SSL) on"), std::string::npos) << log;

    RunResult use = rig.request("USE," + kDevice);
    EXPECT_EQ(use.out, "OK\n") << rig.diagnostics();
    ASSERT_TRUE(rig.received(25)) << rig.diagnostics();
    auto kernel = rig.attached();
    ASSERT_TRUE(kernel) << rig.diagnostics();
    auto endpoints = enumerate(*kernel);
    ASSERT_TRUE(endpoints) << kernel->error();
    auto bulkOut = findEndpoint(*endpoints, 2, false);
    auto bulkIn = findEndpoint(*endpoints, 2, true);
    ASSERT_TRUE(bulkOut && bulkIn);
    // 512 patterned bytes go out on endpoint 2 and must come back unchanged from the loopback
    // device's IN endpoint.
    const std::vector<uint8_t> data = pattern(512, 7);
    ASSERT_TRUE(kernel->bulkOut(bulkOut->address, data)) << kernel->error();
    auto in = kernel->bulkIn(bulkIn->address, 512);
    ASSERT_TRUE(in) << kernel->error();
    EXPECT_EQ(in->data, data);
    EXPECT_EQ(rig.request("STOP USING," + kDevice).out, "OK\n");
    // The user's stop request must lead the player to report the detach within 5 s.
    EXPECT_EQ(rig.player->waitForDetach(5s), 0) << rig.diagnostics();
}

// Whoever announces a server could plug a keyboard in here: an auto-found
// server's request to use its device, with no rule of the user's for it, is
// logged and nothing is asked or attached; its unasked bind acknowledgements
// are dropped. The user's own request still uses the device.
TEST(MdnsAutoFind, AFoundServerCannotHaveItsDeviceUsedUnasked)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(startAnnouncingServer(rig, "_qzusb._tcp"));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Keys"));
    ASSERT_NO_FATAL_FAILURE(rig.startClientWithConfig(kBaseConfig));
    ASSERT_TRUE(rig.waitForListing("Keys")) << rig.diagnostics();

    // Unsolicited messages for device 5, repeated. The checks below wait for one log line each,
    // not one per message.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(rig.command("send 67 address=5"));
    ASSERT_TRUE(rig.command("send 39 address=5 data=01000000"));
    ASSERT_TRUE(waitUntil(
        [&] { return rig.log().find("asked this client to use device 5; neither an auto-use rule nor the server") !=
                     std::string::npos; },
        scaledTimeout(5s)))
        << rig.diagnostics();
    ASSERT_TRUE(waitUntil(
        [&] { return rig.log().find("bind acknowledgement for device 5 that answers no request") != std::string::npos; },
        scaledTimeout(5s)))
        << rig.diagnostics();
    // The first check waits half a second. The second then looks without waiting, since that time
    // has already passed.
    EXPECT_FALSE(rig.received(25, 500ms)) << rig.diagnostics();
    EXPECT_FALSE(rig.received(35, 0ms)) << rig.diagnostics();

    // The refusals above leave the user's own request unaffected.
    EXPECT_EQ(rig.request("USE," + kDevice).out, "OK\n") << rig.diagnostics();
    ASSERT_TRUE(rig.received(25)) << rig.diagnostics();
    EXPECT_TRUE(rig.attached()) << rig.diagnostics();
}

TEST(MdnsAutoFind, TlsServerFoundByTheSslSearchIsLoggedIntoOverTls)
{
    UseRig rig;
    // Announced only under the SSL service type, with the fixture certificate and key.
    ASSERT_NO_FATAL_FAILURE(startAnnouncingServer(
        rig, "_ssl_qzusb._tcp", {"--tls-cert", kFixtures + "/server.pem", "--tls-key", kFixtures + "/server.key"}));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    // The CA file lets the client accept the fixture server certificate.
    ASSERT_NO_FATAL_FAILURE(rig.startClientWithConfig(kBaseConfig + "SSLCAFile=" + kFixtures + "/ca.pem\n"));
    ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();

    // The secure search was answered, and the login came inside TLS.
    const std::string heard = rig.server->output();
    EXPECT_NE(heard.find("MDNS-ANSWER "), std::string::npos) << heard;
    EXPECT_NE(heard.find("MDNS-QUERY name=_ssl_qzusb._tcp.local "), std::string::npos) << heard;
    // One connection only, and the server reports TLS 1.2 with no client certificate, since the
    // config names none.
    EXPECT_EQ(occurrences(heard, "CONNECTED conn="), 1u) << heard;
    EXPECT_NE(heard.find("TLS conn=1 version=TLSv1.2 client=none"), std::string::npos) << heard;
    EXPECT_NE(heard.find("RECV type=0 "), std::string::npos) << heard;

    // The peer information must include the fixture certificate's subject line.
    const std::string info = rig.request("GET_SSL_PEER_INFO_STRING,1").out;
    EXPECT_NE(info.find("subject name      : CN=tls-server.invalid"), std::string::npos) << info;
    EXPECT_EQ(rig.request("USE," + kDevice).out, "OK\n") << rig.diagnostics();
    EXPECT_TRUE(rig.attached()) << rig.diagnostics();
    // After SIGTERM the client must exit with status 0 within the scaled 5 s.
    ASSERT_TRUE(rig.client->signal(SIGTERM));
    EXPECT_EQ(rig.client->wait(scaledTimeout(5s)), ExitStatus::code(0)) << rig.diagnostics();
}

TEST(MdnsAutoFind, ServerThatIsAlsoAManualHubIsConnectedOnce)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(startAnnouncingServer(rig, "_qzusb._tcp"));
    // The manual hub list names the same address and port the server announces.
    ASSERT_NO_FATAL_FAILURE(rig.startClientWithConfig(
        kBaseConfig + "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(rig.port) + "\n"));
    // Both lookups have reported it: the answer came, and the hub list is read a second after start-up.
    ASSERT_TRUE(rig.server->waitForLine(std::regex("^MDNS-ANSWER .*"), 5s)) << rig.diagnostics();
    // 2.5 s covers the hub list being read a second after start-up.
    std::this_thread::sleep_for(scaledTimeout(2500ms));
    const std::string out = rig.server->output();
    // Exactly one connection and one login, whichever lookup reported the server first.
    EXPECT_EQ(occurrences(out, "CONNECTED conn="), 1u) << rig.diagnostics();
    EXPECT_EQ(occurrences(out, "RECV type=0 "), 1u) << rig.diagnostics();
}

TEST(MdnsAutoFind, OptionOffSendsNoQuery)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(startAnnouncingServer(rig, "_qzusb._tcp"));
    rig.sb.writeFile(kConfig, kBaseConfig);
    // Spawned directly with "-e" rather than through startClientWithConfig; LIST must then report
    // auto-find off.
    rig.client = rig.sb.spawn(Command({kQzcl, "-c", kConfig, "-l", kLog, "-e"}));
    ASSERT_TRUE(waitUntil([&] { return rig.request("LIST").out.find("Auto-Find currently off") != std::string::npos; },
                          5s)) << rig.diagnostics();
    // After 2 s (scaled) the server must have heard no query and seen no connection.
    std::this_thread::sleep_for(scaledTimeout(2s));
    EXPECT_EQ(rig.server->output().find("MDNS-QUERY"), std::string::npos) << rig.diagnostics();
    EXPECT_EQ(rig.server->output().find("CONNECTED"), std::string::npos) << rig.diagnostics();
}

TEST(MdnsAutoFind, RequestStopsBothSearchesAtOnceAndASecondStartsThemAgain)
{
    UseRig rig;
    // Heard but never answered: searches then last the whole timeout.
    ASSERT_NO_FATAL_FAILURE(startAnnouncingServer(rig, "_other._tcp"));
    rig.sb.writeFile(kConfig, kBaseConfig + "BonjourLookupTimeout=200\n");
    rig.client = rig.sb.spawn(Command({kQzcl, "-c", kConfig, "-l", kLog}));
    // Two queries mean both searches are running, each with its own socket on the namespace.
    ASSERT_TRUE(waitUntil([&] { return occurrences(rig.server->output(), "MDNS-QUERY") == 2; }, 5s)) << rig.diagnostics();
    EXPECT_EQ(searchSockets(rig.client->pid()), 2);

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.request("AUTOFIND").out, "OK\n");
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string log = rig.log();
            return log.find("Auto-find (Bonjour) stopped") != std::string::npos &&
                   log.find("Auto-find (Bonjour SSL) stopped") != std::string::npos;
        },
        5s)) << rig.diagnostics();
    // Both searches must report stopping within 2.5 s (scaled) of the request, and their sockets
    // must be gone.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, scaledTimeout(2500ms));
    EXPECT_EQ(searchSockets(rig.client->pid()), 0);
    EXPECT_NE(rig.request("LIST").out.find("Auto-Find currently off"), std::string::npos);
    EXPECT_NE(rig.request("HELP").out.find("Turn auto-find on:"), std::string::npos);

    // A second AUTOFIND turns the searches on again. Two new queries bring the count to four.
    EXPECT_EQ(rig.request("AUTOFIND").out, "OK\n");
    EXPECT_TRUE(waitUntil([&] { return occurrences(rig.server->output(), "MDNS-QUERY") == 4; }, 5s)) << rig.diagnostics();
    // Logged once the search thread has started, which may already have asked.
    EXPECT_TRUE(waitUntil([&] { return occurrences(rig.log(), "Auto-find (Bonjour) on") == 2; }, 5s)) << rig.log();
    EXPECT_NE(rig.request("LIST").out.find("Auto-Find currently on"), std::string::npos);
}
