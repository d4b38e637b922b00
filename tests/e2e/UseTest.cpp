// Using a device and giving it back through the real client, the simulated
// server's emulated devices and the test as the kernel.
#include "UseDevice.h"
#include "UseRig.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>
#include <thread>

using namespace userig;
using namespace sandbox;
using namespace kernelside;
using namespace std::chrono_literals;

namespace {

const std::string kHooksFile = "/tmp/hooks.txt";

// Hooks of every moment under the three key forms; each leaves its name in
// the hooks file. After unbind only the hub form exists, and it fails.
std::string hookConfig()
{
    const std::string ids = "1234.5678";
    const std::string port = ids + ".5." + kServerName;
    auto hook = [](const std::string& key, const std::string& name) {
        return key + "=echo " + name + " >> " + kHooksFile + "\n";
    };
    return "[Events]\n" + hook("onClientBeforeBind." + port, "before-bind-port") +
           hook("onClientBeforeBind." + ids, "before-bind-device") +
           hook("onClientBeforeBind." + kServerName, "before-bind-hub") +
           hook("onClientAfterBind." + ids, "after-bind-device") + hook("onClientAfterBind." + kServerName, "after-bind-hub") +
           hook("onClientBeforeUnbind." + ids, "before-unbind-device") +
           hook("onClientBeforeUnbind." + kServerName, "before-unbind-hub") + "onClientAfterUnbind." + kServerName +
           "=exit 3\n";
}

std::string executed(const std::string& key, const std::string& command, int status)
{
    return "Executed /Events/" + key + " \"" + command + "\" returned " + std::to_string(status);
}

// Positions of the texts in the log, in the order given; npos for a missing one.
std::vector<size_t> positions(const std::string& log, const std::vector<std::string>& texts)
{
    std::vector<size_t> at;
    for (const auto& t : texts)
        at.push_back(log.find(t));
    return at;
}

// A second server, "Other" on otherhost, emulating loopback devices 1 to
// `count` (each named `product` and its address when `product` is given);
// port 0 when it did not start or take them.
SimServerProcess startOtherServer(UseRig& rig, int count, const std::string& serial = "SIM-0002",
                                  const std::string& product = "")
{
    SimServerProcess other = startSimServer(
        rig.sb, {"--hex-limit", "64", "--name", "Other", "--hostname", "otherhost", "--serial", serial});
    for (int a = 1; a <= count && other.port != 0; ++a)
        if (!simCommand(*other.process, "emulate " + std::to_string(a) + " loopback " + kIdentity +
                                            (product.empty() ? "" : " product=" + product + std::to_string(a))))
            other.port = 0;
    return other;
}

} // namespace

TEST(Use, UseRunsHooksAttachesAndMovesDataThenStopUsingDetaches)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    ASSERT_NO_FATAL_FAILURE(rig.startClient(hookConfig()));
    ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();

    RunResult use = rig.request("USE," + kDevice);
    EXPECT_EQ(use.out, "OK\n") << rig.diagnostics();
    EXPECT_EQ(use.status, ExitStatus::code(0));
    auto request = rig.received(25);
    ASSERT_TRUE(request) << rig.diagnostics();
    EXPECT_EQ(request->address, kAddress);

    Attachment details;
    auto kernel = rig.attached(&details);
    ASSERT_TRUE(kernel) << rig.diagnostics();
    // The first free high-speed port of the status file.
    EXPECT_EQ(details.port, 0);
    EXPECT_EQ(details.speed, 3u);

    auto endpoints = enumerate(*kernel);
    ASSERT_TRUE(endpoints) << kernel->error();
    auto bulkOut = findEndpoint(*endpoints, 2, false);
    auto bulkIn = findEndpoint(*endpoints, 2, true);
    auto intOut = findEndpoint(*endpoints, 3, false);
    auto intIn = findEndpoint(*endpoints, 3, true);
    ASSERT_TRUE(bulkOut && bulkIn && intOut && intIn);

    // Data written comes back, in order, whatever the transfer size.
    uint32_t seed = 1;
    for (size_t size : {size_t(1), size_t(512), size_t(65536)}) {
        const std::vector<uint8_t> data = pattern(size, seed++);
        auto out = kernel->bulkOut(bulkOut->address, data);
        ASSERT_TRUE(out) << kernel->error();
        EXPECT_EQ(out->pdu.status(), 0);
        EXPECT_EQ(out->pdu.length, static_cast<int32_t>(size));
        auto in = kernel->bulkIn(bulkIn->address, static_cast<int32_t>(size));
        ASSERT_TRUE(in) << kernel->error();
        EXPECT_EQ(in->data, data) << size << " bytes";
    }
    const std::vector<uint8_t> small = pattern(intOut->maxPacket, 99);
    ASSERT_TRUE(kernel->interruptOut(intOut->address, small, 1)) << kernel->error();
    auto echoed = kernel->interruptIn(intIn->address, intIn->maxPacket, 1);
    ASSERT_TRUE(echoed) << kernel->error();
    EXPECT_EQ(echoed->data, small);

    RunResult stop = rig.request("STOP USING," + kDevice);
    EXPECT_EQ(stop.out, "OK\n");
    ASSERT_TRUE(rig.received(35)) << rig.diagnostics();
    EXPECT_EQ(rig.player->waitForDetach(5s), 0) << rig.diagnostics();
    EXPECT_TRUE(kernel->closedByPeer(scaledTimeout(2s)));
    EXPECT_TRUE(waitUntil([&] { return rig.log().find("onClientAfterUnbind") != std::string::npos; }, 3s));

    // Before bind every form runs, most specific first; the other moments run
    // only the first form that exists.
    EXPECT_EQ(rig.sb.readFile(kHooksFile),
              "before-bind-port\nbefore-bind-device\nbefore-bind-hub\nafter-bind-device\nbefore-unbind-device\n");
    const std::string log = rig.log();
    const std::vector<std::string> lines = {
        executed("onClientBeforeBind.1234.5678.5.Lab", "echo before-bind-port >> " + kHooksFile, 0),
        executed("onClientBeforeBind.1234.5678", "echo before-bind-device >> " + kHooksFile, 0),
        executed("onClientBeforeBind.Lab", "echo before-bind-hub >> " + kHooksFile, 0),
        executed("onClientAfterBind.1234.5678", "echo after-bind-device >> " + kHooksFile, 0),
        executed("onClientBeforeUnbind.1234.5678", "echo before-unbind-device >> " + kHooksFile, 0),
        executed("onClientAfterUnbind.Lab", "exit 3", 3 << 8),
    };
    const std::vector<size_t> at = positions(log, lines);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(at[i], std::string::npos) << lines[i] << "\n" << log;
        if (i > 0) {
            EXPECT_LT(at[i - 1], at[i]) << lines[i];
        }
    }
    EXPECT_EQ(log.find("onClientAfterBind.Lab"), std::string::npos);
    EXPECT_EQ(rig.player->problems(), std::vector<std::string>());
}

// Another local user, after root attached a device: the only AF_UNIX names
// of the client it can reach are its control endpoints; the name the
// kernel's streams once connected to is gone, and the device keeps working.
TEST(Use, AnotherUserFindsNoStreamOfAnAttachedDevice)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    ASSERT_NO_FATAL_FAILURE(rig.startClient());
    ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();
    ASSERT_EQ(rig.request("USE," + kDevice).out, "OK\n") << rig.diagnostics();
    auto kernel = rig.attached();
    ASSERT_TRUE(kernel) << rig.diagnostics();
    auto endpoints = enumerate(*kernel);
    ASSERT_TRUE(endpoints) << kernel->error();

    Command probe({kHostile, "--unix-probe", "@sbip_local"});
    probe.uid = kNobody;
    RunResult seen = rig.sb.run(probe, 5s);
    ASSERT_EQ(seen.status, ExitStatus::code(0)) << seen.err;
    const std::string control = "/tmp/qzclient_ipc/";
    std::istringstream lines(seen.out);
    std::string line;
    bool oldNameRefused = false;
    for (int n = 0; n < 1000 && std::getline(lines, line);) {
        ++n;
        if (line.rfind("REFUSED @sbip_local ", 0) == 0)
            oldNameRefused = true;
        for (const std::string kind : {"LISTENING ", "CONNECTED "}) {
            if (line.rfind(kind, 0) == 0) {
                EXPECT_EQ(line.compare(kind.size(), control.size(), control), 0) << line;
            }
        }
    }
    EXPECT_TRUE(oldNameRefused) << seen.out;

    auto bulkOut = findEndpoint(*endpoints, 2, false);
    auto bulkIn = findEndpoint(*endpoints, 2, true);
    ASSERT_TRUE(bulkOut && bulkIn);
    const std::vector<uint8_t> data = pattern(4096, 7);
    auto out = kernel->bulkOut(bulkOut->address, data);
    ASSERT_TRUE(out) << kernel->error();
    EXPECT_EQ(out->pdu.status(), 0);
    auto in = kernel->bulkIn(bulkIn->address, static_cast<int32_t>(data.size()));
    ASSERT_TRUE(in) << kernel->error();
    EXPECT_EQ(in->data, data);
    EXPECT_EQ(rig.player->problems(), std::vector<std::string>());
}

TEST(Use, BindThatDoesNotComeWithinThreeSecondsFails)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    ASSERT_NO_FATAL_FAILURE(rig.startClient());
    ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();
    ASSERT_TRUE(rig.command("silent on"));

    const auto started = std::chrono::steady_clock::now();
    RunResult use = rig.request("USE," + kDevice);
    EXPECT_EQ(use.out, "FAILED\n");
    EXPECT_EQ(use.status, ExitStatus::code(1));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
    EXPECT_TRUE(rig.received(25)) << rig.diagnostics();
    EXPECT_FALSE(rig.player->waitForAttach(200ms));
}

// Every high-speed port is held by other devices: the server binds the
// device, but the client cannot attach it, so the request fails at once
// rather than after its wait, and the device goes back to its server.
TEST(Use, DeviceWithNoFreePortOfItsSpeedFailsAndGoesBack)
{
    UseRig rig;
    rig.heldHighSpeedPorts = KernelPlayer::kFirstSuperSpeedPort;
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    ASSERT_NO_FATAL_FAILURE(rig.startClient());
    ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();

    const auto started = std::chrono::steady_clock::now();
    RunResult use = rig.request("USE," + kDevice);
    EXPECT_EQ(use.out, "FAILED\n") << rig.diagnostics();
    EXPECT_EQ(use.status, ExitStatus::code(1));
    // The end of the request's 3 s wait is the other way to FAILED, and
    // comes no sooner than that after the request was sent.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(rig.server->waitForLine(std::regex("^BOUND address=5 conn=1$"), 3s)) << rig.diagnostics();
    EXPECT_TRUE(rig.server->waitForLine("UNBOUND address=5 conn=1 reason=stop", 3s)) << rig.diagnostics();
    EXPECT_FALSE(rig.player->waitForAttach(200ms));
    EXPECT_NE(rig.log().find("There are no more free vhci_hcd ports"), std::string::npos) << rig.log();
    EXPECT_EQ(rig.player->problems(), std::vector<std::string>());
}

// Root's use awaits a slow server's answer when another user sends a
// password for the same device: only that user's request is refused, and
// root's is answered by its own bind.
TEST(Use, RefusalOfAnotherUsersPasswordLeavesRootsUseWaiting)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    ASSERT_NO_FATAL_FAILURE(rig.startClient());
    ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();
    ASSERT_TRUE(rig.command("delay 25 1500"));

    auto rootUse = rig.sb.spawn(Command({kQzcl, "-t", "USE," + kDevice}));
    ASSERT_TRUE(rig.received(25)) << rig.diagnostics();
    Command theirs({kQzcl, "-t", "USE," + kDevice + ",secret"});
    theirs.uid = kNobody;
    const RunResult refused = rig.sb.run(theirs, 8s);
    EXPECT_EQ(refused.out, "ERROR: Device already in use by this client or awaiting an answer\n");
    EXPECT_EQ(rootUse->wait(8s), ExitStatus::code(0)) << rootUse->output();
    // The reaped process's last output may still be on its way to the reader.
    rootUse->waitForOutputEnd(2s);
    EXPECT_EQ(rootUse->output(), "OK\n") << rig.diagnostics();
    EXPECT_TRUE(rig.attached()) << rig.diagnostics();
    EXPECT_FALSE(rig.received(66, 200ms)) << rig.diagnostics();
    EXPECT_EQ(rig.player->problems(), std::vector<std::string>());
}

// The server takes the device away: the client detaches it and, since an
// auto-use rule covers it, asks for it again 3 s after it is free.
TEST(Use, KickedOffDeviceIsUsedAgainThreeSecondsAfterItIsFree)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    ASSERT_NO_FATAL_FAILURE(rig.startClient("[AutoShare]\nLab.22136.4660.5=1\n"));
    ASSERT_TRUE(rig.received(25)) << rig.diagnostics();
    auto kernel = rig.attached();
    ASSERT_TRUE(kernel) << rig.diagnostics();

    const auto kicked = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.command("kick 5 0"));
    EXPECT_EQ(rig.player->waitForDetach(5s), 0) << rig.diagnostics();
    EXPECT_TRUE(kernel->closedByPeer(scaledTimeout(2s)));
    auto again = rig.received(25, 8s);
    ASSERT_TRUE(again) << rig.diagnostics();
    EXPECT_GE(again->seen - kicked, 2900ms);
    EXPECT_LE(again->seen - kicked, scaledTimeout(3s) + 2s);
    EXPECT_NE(rig.log().find("You were just kicked off 'Loop'"), std::string::npos) << rig.log();
    EXPECT_TRUE(rig.attached()) << rig.diagnostics();
    EXPECT_EQ(rig.player->problems(), std::vector<std::string>());
}

// A server serial made to break out of a shell command never reaches one,
// however the command quotes it; the hook is refused by name.
TEST(Use, HostileServerSerialInAHookCreatesNothing)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(
        rig.startServer({"--name", kServerName, "--hostname", kHostName, "--serial", "a\";touch /tmp/pwned;\""}));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    ASSERT_NO_FATAL_FAILURE(rig.startClient());
    ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();

    RunResult custom = rig.request("CUSTOM EVENT," + kDevice +
                                   ",onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$=echo \"`echo $SERVER_SERIAL$`\" > "
                                   "/tmp/serial.txt");
    EXPECT_EQ(custom.out, "OK\n");
    EXPECT_TRUE(waitUntil(
        [&] { return rig.log().find("Hook onClientAfterBind.1234.5678 not set for device 5") != std::string::npos; },
        3s))
        << rig.log();
    EXPECT_EQ(rig.request("USE," + kDevice).out, "OK\n") << rig.diagnostics();
    ASSERT_TRUE(rig.attached()) << rig.diagnostics();

    EXPECT_EQ(rig.config().find("onClientAfterBind"), std::string::npos) << rig.config();
    EXPECT_FALSE(rig.sb.exists("/tmp/serial.txt"));
    EXPECT_FALSE(rig.sb.exists("/tmp/pwned"));
}

// Another user's server offers 80 devices that claim the ids of root's slow
// hook and are all used at once (its hub plus auto-use); the hook of root's
// own device on another server still runs, and the flood is logged once.
TEST(Use, AnotherServersDevicesCannotCrowdOutTheHookOfRootsDevice)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    const SimServerProcess other = startOtherServer(rig, 80);
    ASSERT_NE(other.port, 0);
    const std::string rootHook = "/tmp/root-hook.txt";
    ASSERT_NO_FATAL_FAILURE(rig.startClientWithConfig(
        "[General]\nLanguage=EN-US\n[Settings]\nManualHubs=127.0.0.1:" + std::to_string(rig.port) + ",127.0.0.1:" +
        std::to_string(other.port) + "\n[AutoShare]\nOther=1\n[Events]\nonClientAfterBind.1234.5678=sleep 3\n" +
        "onClientAfterBind.1234.5678.5." + kServerName + "=echo root >> " + rootHook + "\n"));
    ASSERT_TRUE(waitUntil([&] { return rig.log().find("hook commands wait") != std::string::npos; }, 10s))
        << rig.diagnostics();

    rig.request("USE," + kDevice);
    EXPECT_TRUE(rig.sb.waitForFile(rootHook, 8s, std::regex("^root\n$"))) << rig.log();
    const std::string log = rig.log();
    size_t drops = 0;
    const std::string dropped = "hook commands wait";
    for (size_t at = log.find(dropped); at != std::string::npos; at = log.find(dropped, at + 1))
        ++drops;
    EXPECT_EQ(drops, 1u) << log;
}

// Another local user asks again and again for a device whose before-bind
// hook takes 3 s: root's own requests are still answered at once, and the
// use goes to the server only once the hook has ended.
TEST(Use, AnotherUsersUseRequestsNeverHoldUpRootsRequests)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    const std::string marks = "/tmp/before-bind.txt";
    ASSERT_NO_FATAL_FAILURE(rig.startClient("[Events]\nonClientBeforeBind.1234.5678=echo started >> " + marks +
                                            "; sleep 3; echo ended >> " + marks + "\n"));
    ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();

    std::vector<std::shared_ptr<SandboxProcess>> uses;
    for (int i = 0; i < 12; ++i) {
        Command use({kQzcl, "-t", "USE," + kDevice});
        use.uid = kNobody;
        uses.push_back(rig.sb.spawn(use));
    }
    ASSERT_TRUE(rig.sb.waitForFile(marks, 5s, std::regex("started"))) << rig.diagnostics();
    for (int i = 0; i < 3; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        const RunResult version = rig.request("VERSION");
        EXPECT_LT(std::chrono::steady_clock::now() - asked, scaledTimeout(5s)) << version.out;
        EXPECT_EQ(version.status, ExitStatus::code(0)) << version.out;
    }
    const auto use = rig.received(25, 15s);
    ASSERT_TRUE(use) << rig.diagnostics();
    EXPECT_EQ(use->address, kAddress);
    EXPECT_NE(rig.sb.readFile(marks).value_or("").find("ended"), std::string::npos)
        << "the use went before its hook ended";
    for (const auto& u : uses)
        u->wait(10s);
}

namespace {

struct PasswordCase {
    const char* name;
    // What the client holds of the device before the attacker's requests.
    bool bound;
    // The reply: refused for a device bound here; a request behind a use
    // that awaits its answer has no outcome within its wait.
    const char* reply;
};

void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }

class PasswordForAHeldDevice : public testing::TestWithParam<PasswordCase> {};

size_t attachWrites(const KernelPlayer& player)
{
    size_t n = 0;
    for (const std::string& w : player.writes())
        n += w.rfind("attach ", 0) == 0 ? 1 : 0;
    return n;
}

} // namespace

// Another local user names, with a password, a device this client has bound
// or whose use awaits its answer, again and again, at a server that would
// bind it each time: nothing reaches the server, each reply is an error and
// the device keeps the one port it has (or will have).
TEST_P(PasswordForAHeldDevice, SendsNothingAndAttachesNoSecondPort)
{
    const PasswordCase& c = GetParam();
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    std::unique_ptr<UsbipKernelStream> kernel;
    if (c.bound) {
        ASSERT_NO_FATAL_FAILURE(rig.startClient());
        ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();
        ASSERT_EQ(rig.request("USE," + kDevice).out, "OK\n") << rig.diagnostics();
        kernel = rig.attached();
        ASSERT_TRUE(kernel) << rig.diagnostics();
        // From now on every request binds the device, as a server may.
        ASSERT_TRUE(rig.command("bind-fail 5 1"));
    } else {
        // The auto-use rule's request stays unanswered.
        ASSERT_TRUE(rig.command("ignore 25"));
        ASSERT_NO_FATAL_FAILURE(rig.startClient("[AutoShare]\nLab.22136.4660.5=1\n"));
        ASSERT_TRUE(rig.received(25)) << rig.diagnostics();
        ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();
    }

    for (int i = 0; i < 3; ++i) {
        Command use({kQzcl, "-t", "USE," + kDevice + ",secret"});
        use.uid = kNobody;
        const RunResult reply = rig.sb.run(use, 8s);
        EXPECT_EQ(reply.out.rfind(c.reply, 0), 0u) << reply.out;
    }
    EXPECT_FALSE(rig.received(66, 1s)) << rig.diagnostics();
    EXPECT_EQ(attachWrites(*rig.player), c.bound ? 1u : 0u) << rig.diagnostics();
    if (kernel) {
        EXPECT_TRUE(enumerate(*kernel)) << kernel->error();
    }
    EXPECT_EQ(rig.player->problems(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Use, PasswordForAHeldDevice,
                         testing::Values(PasswordCase{"Bound", true, "ERROR: "},
                                         PasswordCase{"AwaitingItsAnswer", false, "FAILED\n"}),
                         [](const testing::TestParamInfo<PasswordCase>& info) { return info.param.name; });

struct AsStandsCase {
    const char* name;
    bool attachFirst;  // root's USE attaches the device first
    const char* request;
    int uid;
    int sent;  // a message the request must not send its server, 0: none checked
};

void PrintTo(const AsStandsCase& c, std::ostream* os) { *os << c.name; }

class RequestOfADeviceAsItStands : public testing::TestWithParam<AsStandsCase> {};

// A request for what the device already is, attached here (whoever asked
// first) or free, has nothing to wait for: it is answered OK at once, not
// FAILED when its wait ends.
TEST_P(RequestOfADeviceAsItStands, IsAnsweredOkAtOnce)
{
    const AsStandsCase& c = GetParam();
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    ASSERT_NO_FATAL_FAILURE(rig.startClient());
    ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();
    std::unique_ptr<UsbipKernelStream> kernel;
    if (c.attachFirst) {
        ASSERT_EQ(rig.request("USE," + kDevice).out, "OK\n") << rig.diagnostics();
        ASSERT_TRUE(rig.received(25)) << rig.diagnostics();
        kernel = rig.attached();
        ASSERT_TRUE(kernel) << rig.diagnostics();
    }
    Command request({kQzcl, "-t", std::string(c.request) + "," + kDevice});
    request.uid = c.uid;
    const RunResult reply = rig.sb.run(request, 8s);
    // OK is the judge: the end of the request's wait answers FAILED.
    EXPECT_EQ(reply.out, "OK\n") << rig.diagnostics();
    if (c.sent != 0) {
        EXPECT_FALSE(rig.received(c.sent, 300ms)) << rig.diagnostics();
    }
    if (kernel) {
        EXPECT_TRUE(enumerate(*kernel)) << kernel->error();
    }
    EXPECT_EQ(rig.player->problems(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Use, RequestOfADeviceAsItStands,
                         testing::Values(AsStandsCase{"RootUsesItAgain", true, "USE", 0, 25},
                                         AsStandsCase{"AnotherUserUsesIt", true, "USE", kNobody, 25},
                                         AsStandsCase{"RootStopsUsingAFreeOne", false, "STOP USING", 0, 0}),
                         [](const testing::TestParamInfo<AsStandsCase>& info) { return info.param.name; });

namespace {

const std::string kGo = "/tmp/go";

// A hook command that runs until the test writes kGo (at most 10 s).
std::string heldUntilGo()
{
    return "i=0; while [ ! -e " + kGo + " ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done";
}

std::shared_ptr<SandboxProcess> spawnAsAnotherUser(UseRig& rig, const std::string& request)
{
    Command command({kQzcl, "-t", request});
    command.uid = kNobody;
    return rig.sb.spawn(command);
}

std::string device(int address)
{
    return kHostName + "." + std::to_string(address);
}

// The use (25) and release (35) requests of the address, in the order the
// server received them.
std::vector<int> requestsOf(UseRig& rig, uint32_t address)
{
    std::vector<int> types;
    const std::regex line("RECV type=(25|35) handle=[0-9]+ address=" + std::to_string(address) + " .*");
    const std::string out = rig.server->output();
    for (std::sregex_iterator m(out.begin(), out.end(), line), end; m != end; ++m)
        types.push_back(std::stoi((*m)[1]));
    return types;
}

// The next use request the server received for the address (earlier ones of
// other addresses are passed over).
std::optional<Received> useOf(UseRig& rig, uint32_t address)
{
    for (int i = 0; i < 8; ++i) {
        auto use = rig.received(25);
        if (!use || use->address == address)
            return use;
    }
    return std::nullopt;
}

} // namespace

// Another local user asks, again and again, for a device that root is
// giving back while root's before-unbind hook runs: root's release goes when
// the hook ends and is answered OK; theirs wait their turn behind it (no OK
// while nothing was done), then are carried out, as one request of theirs:
// the device is used again, and they are answered by that outcome.
TEST(Use, AnotherUsersUsesNeverTakeThePlaceOfRootsStopUsing)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    const std::string marks = "/tmp/before-unbind.txt";
    ASSERT_NO_FATAL_FAILURE(
        rig.startClient("[Events]\nonClientBeforeUnbind.1234.5678=echo started >> " + marks + "; " + heldUntilGo() + "\n"));
    ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();
    ASSERT_EQ(rig.request("USE," + kDevice).out, "OK\n") << rig.diagnostics();
    auto kernel = rig.attached();
    ASSERT_TRUE(kernel) << rig.diagnostics();

    auto rootStop = rig.sb.spawn(Command({kQzcl, "-t", "STOP USING," + kDevice}));
    ASSERT_TRUE(rig.sb.waitForFile(marks, 5s, std::regex("started"))) << rig.diagnostics();
    // Root's request waits 3 s at the most, so theirs come close together.
    std::vector<std::shared_ptr<SandboxProcess>> theirs;
    for (int i = 0; i < 4; ++i) {
        theirs.push_back(spawnAsAnotherUser(rig, "USE," + kDevice));
        std::this_thread::sleep_for(100ms);
    }
    for (const auto& p : theirs)
        EXPECT_EQ(p->output(), "") << "answered before anything was done";
    rig.sb.writeFile(kGo, "");

    EXPECT_EQ(rootStop->wait(8s), ExitStatus::code(0)) << rootStop->output();
    rootStop->waitForOutputEnd(2s);
    EXPECT_EQ(rootStop->output(), "OK\n") << rig.diagnostics();
    EXPECT_EQ(rig.player->waitForDetach(5s), 0) << rig.diagnostics();
    for (const auto& p : theirs) {
        EXPECT_EQ(p->wait(8s), ExitStatus::code(0));
        p->waitForOutputEnd(2s);
        EXPECT_EQ(p->output(), "OK\n") << rig.diagnostics();
    }
    EXPECT_EQ(requestsOf(rig, kAddress), (std::vector<int>{25, 35, 25})) << rig.diagnostics();
    EXPECT_TRUE(rig.attached()) << "used again for them";
}

// Another user gives back root's device; root asks for it while their
// before-unbind hook runs: root's request is not answered as the device
// stands, it is carried out after the release, and the device is used again
// for root, who is answered by that outcome.
TEST(Use, RootsUseWhileAnotherUsersReleaseWaitsIsCarriedOutAfterIt)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    const std::string marks = "/tmp/before-unbind.txt";
    ASSERT_NO_FATAL_FAILURE(
        rig.startClient("[Events]\nonClientBeforeUnbind.1234.5678=echo started >> " + marks + "; " + heldUntilGo() + "\n"));
    ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();
    ASSERT_EQ(rig.request("USE," + kDevice).out, "OK\n") << rig.diagnostics();
    auto kernel = rig.attached();
    ASSERT_TRUE(kernel) << rig.diagnostics();

    auto theirStop = spawnAsAnotherUser(rig, "STOP USING," + kDevice);
    ASSERT_TRUE(rig.sb.waitForFile(marks, 5s, std::regex("started"))) << rig.diagnostics();
    auto rootUse = rig.sb.spawn(Command({kQzcl, "-t", "USE," + kDevice}));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rootUse->output(), "") << "answered as the device stood, before the release queued ahead of it";
    rig.sb.writeFile(kGo, "");

    EXPECT_EQ(rootUse->wait(8s), ExitStatus::code(0)) << rootUse->output();
    rootUse->waitForOutputEnd(2s);
    EXPECT_EQ(rootUse->output(), "OK\n") << rig.diagnostics();
    EXPECT_EQ(theirStop->wait(8s), ExitStatus::code(0));
    theirStop->waitForOutputEnd(2s);
    EXPECT_EQ(theirStop->output(), "OK\n") << rig.diagnostics();
    EXPECT_EQ(requestsOf(rig, kAddress), (std::vector<int>{25, 35, 25})) << rig.diagnostics();
    EXPECT_TRUE(rig.attached()) << "used again for root";
    EXPECT_NE(rig.request("LIST").out.find("Loop"), std::string::npos);
}

// Another user's use of a device waits in the other users' lane behind two
// hooks that hold; root's use of the same device is root's own request, in
// its turn after theirs: it is not joined to theirs and not sent before
// theirs has its outcome, and it is answered by its own.
TEST(Use, RootsUseNeverJoinsAnotherUsersWaitingUse)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    for (int a = 1; a <= 3; ++a)
        ASSERT_TRUE(rig.command("emulate " + std::to_string(a) + " loopback " + kIdentity + " product=Loop" +
                                std::to_string(a)));
    const std::string marks = "/tmp/before-bind.txt";
    const std::string port = "onClientBeforeBind.1234.5678.";
    ASSERT_NO_FATAL_FAILURE(rig.startClient("[Events]\n" + port + "1." + kServerName + "=echo 1 >> " + marks + "; " +
                                            heldUntilGo() + "\n" + port + "2." + kServerName + "=echo 2 >> " + marks +
                                            "; " + heldUntilGo() + "\n" + port + "3." + kServerName + "=echo 3 >> " +
                                            marks + "\n"));
    ASSERT_TRUE(rig.waitForListing("Loop3")) << rig.diagnostics();

    std::vector<std::shared_ptr<SandboxProcess>> theirs = {spawnAsAnotherUser(rig, "USE," + device(1)),
                                                           spawnAsAnotherUser(rig, "USE," + device(2))};
    ASSERT_TRUE(rig.sb.waitForFile(marks, 5s, std::regex("^(1\n2|2\n1)\n$"))) << rig.diagnostics();
    theirs.push_back(spawnAsAnotherUser(rig, "USE," + device(3)));
    // Time for it to reach the client first; it waits there whatever comes.
    std::this_thread::sleep_for(500ms);

    auto root = rig.sb.spawn(Command({kQzcl, "-t", "USE," + device(3)}));
    EXPECT_FALSE(rig.sb.waitForFile(marks, 300ms, std::regex("3\n"))) << "device 3's hook ran before theirs";
    rig.sb.writeFile(kGo, "");
    // Theirs has its hook (once: root's is its own request, after theirs) and goes.
    const auto use = useOf(rig, 3);
    ASSERT_TRUE(use) << rig.diagnostics();
    EXPECT_EQ(root->wait(8s), ExitStatus::code(0)) << root->output();
    root->waitForOutputEnd(2s);
    EXPECT_EQ(root->output(), "OK\n") << rig.diagnostics();
    EXPECT_TRUE(rig.sb.waitForFile(marks, 5s, std::regex("3\n$")));
    for (const auto& p : theirs)
        p->wait(8s);
}

// Root's use awaits a slow server's answer when another user asks for the
// same device: the answer is to root's request, so its after-bind hook takes
// root's turn, right after the hook that runs, ahead of the other user's.
TEST(Use, TheHooksOfTheAnswerToRootsUseTakeRootsTurn)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    for (int a : {1, 2, 3, 5})
        ASSERT_TRUE(rig.command("emulate " + std::to_string(a) + " loopback " + kIdentity + " product=Loop" +
                                std::to_string(a)));
    const std::string order = "/tmp/after-bind.txt";
    const std::string port = "onClientAfterBind.1234.5678.";
    ASSERT_NO_FATAL_FAILURE(rig.startClient(
        "[Events]\n" + port + "1." + kServerName + "=" + heldUntilGo() + "; echo 1 >> " + order + "\n" + port + "2." +
        kServerName + "=echo 2 >> " + order + "\n" + port + "3." + kServerName + "=echo 3 >> " + order + "\n" + port +
        "5." + kServerName + "=echo root >> " + order + "\n"));
    ASSERT_TRUE(rig.waitForListing("Loop5")) << rig.diagnostics();
    // The other user's after-bind hooks: the first runs until the test lets
    // it end, the others wait.
    for (int a = 1; a <= 3; ++a) {
        Command use({kQzcl, "-t", "USE," + device(a)});
        use.uid = kNobody;
        ASSERT_EQ(rig.sb.run(use, 8s).out, "OK\n") << rig.diagnostics();
    }

    ASSERT_TRUE(rig.command("delay 25 1500"));
    auto rootUse = rig.sb.spawn(Command({kQzcl, "-t", "USE," + device(5)}));
    ASSERT_TRUE(useOf(rig, 5)) << rig.diagnostics();
    // Theirs waits its turn behind root's: the device attached by then, it
    // sends nothing and runs no hook.
    auto theirs = spawnAsAnotherUser(rig, "USE," + device(5));
    EXPECT_EQ(rootUse->wait(8s), ExitStatus::code(0)) << rootUse->output();
    rootUse->waitForOutputEnd(2s);
    EXPECT_EQ(rootUse->output(), "OK\n") << rig.diagnostics();

    rig.sb.writeFile(kGo, "");
    EXPECT_TRUE(rig.sb.waitForFile(order, 15s, std::regex("^([a-z0-9]+\n){4}$"))) << rig.diagnostics();
    EXPECT_EQ(rig.sb.readFile(order), "1\nroot\n2\n3\n") << rig.log();
    theirs->wait(8s);
}

namespace {

class AnotherUsersBulkRelease : public testing::TestWithParam<const char*> {};

} // namespace

// Another user uses three devices of root's hub and gives them back with a
// bulk release: the after-unbind hooks of its answers take that user's turn
// (the bulk release still runs no before-unbind hook), so root's after-bind
// hook of device 5 is not held behind all three.
TEST_P(AnotherUsersBulkRelease, TakesThatUsersTurnForItsHooks)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    for (int a : {1, 2, 3, 5})
        ASSERT_TRUE(rig.command("emulate " + std::to_string(a) + " loopback " + kIdentity + " product=Loop" +
                                std::to_string(a)));
    const std::string order = "/tmp/hooks.txt";
    const std::string started = "/tmp/started.txt";
    std::string hooks = "[Events]\nonClientBeforeUnbind.1234.5678=echo before >> " + order + "\n";
    for (int a = 1; a <= 3; ++a)
        hooks += "onClientAfterUnbind.1234.5678." + std::to_string(a) + "." + kServerName + "=echo x >> " + started +
                 "; " + heldUntilGo() + "; echo " + std::to_string(a) + " >> " + order + "\n";
    hooks += "onClientAfterBind.1234.5678.5." + kServerName + "=echo root >> " + order + "\n";
    ASSERT_NO_FATAL_FAILURE(rig.startClient(hooks));
    ASSERT_TRUE(rig.waitForListing("Loop5")) << rig.diagnostics();
    for (int a = 1; a <= 3; ++a) {
        Command use({kQzcl, "-t", "USE," + device(a)});
        use.uid = kNobody;
        ASSERT_EQ(rig.sb.run(use, 8s).out, "OK\n") << rig.diagnostics();
    }

    Command bulk({kQzcl, "-t", GetParam()});
    bulk.uid = kNobody;
    ASSERT_EQ(rig.sb.run(bulk, 8s).out, "OK\n") << rig.diagnostics();
    // The first of the three runs until the test lets it end; the others wait.
    ASSERT_TRUE(rig.sb.waitForFile(started, 5s, std::regex("x\n"))) << rig.diagnostics();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(rig.received(35)) << rig.diagnostics();
    ASSERT_EQ(rig.request("USE," + device(5)).out, "OK\n") << rig.diagnostics();
    rig.sb.writeFile(kGo, "");
    ASSERT_TRUE(rig.sb.waitForFile(order, 15s, std::regex("^([a-z0-9]+\n){4}$"))) << rig.diagnostics();
    const std::string ran = rig.sb.readFile(order).value_or("");
    // Root's hook waits for the one that runs, then has its turn.
    EXPECT_EQ(ran.substr(ran.find('\n') + 1, 5), "root\n") << ran;
    EXPECT_EQ(ran.find("before"), std::string::npos) << ran;
}

INSTANTIATE_TEST_SUITE_P(Use, AnotherUsersBulkRelease, testing::Values("STOP USING ALL LOCAL", "STOP USING ALL"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "STOP USING ALL" ? "All" : "AllLocal";
                         });

// Another user adds a hub (open to all) whose server asks this client to use
// its 30 disks, each matching root's 1 s before-bind hook: the server's
// requests are that user's, in their lane, so root's use of its own device
// is answered OK. The entry keeps who added it in the file beside the list.
TEST(Use, AnotherUsersHubsUseRequestsNeverFillRootsLane)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    const SimServerProcess other = startOtherServer(rig, 30, "SIM-0002", "Disk");
    ASSERT_NE(other.port, 0);
    ASSERT_NO_FATAL_FAILURE(rig.startClient("[Events]\nonClientBeforeBind.1234.5678=sleep 1\n"));
    ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();

    Command add({kQzcl, "-t", "MANUAL HUB ADD,127.0.0.1:" + std::to_string(other.port)});
    add.uid = kNobody;
    ASSERT_EQ(rig.sb.run(add, 8s).out, "OK\n") << rig.diagnostics();
    ASSERT_TRUE(rig.waitForListing("Disk30")) << rig.diagnostics();
    for (int a = 1; a <= 30; ++a)
        ASSERT_TRUE(simCommand(*other.process, "send 67 address=" + std::to_string(a)));
    ASSERT_TRUE(other.process->waitForLine(std::regex("^RECV type=25 .*"), 5s)) << rig.diagnostics();

    const RunResult root = rig.request("USE," + kDevice);
    EXPECT_EQ(root.out, "OK\n") << rig.diagnostics();
    EXPECT_TRUE(useOf(rig, kAddress)) << rig.diagnostics();
    EXPECT_NE(rig.config().find("[ManualHubOwner]\n127.0.0.1_3a" + std::to_string(other.port) + "=user " +
                                std::to_string(kNobody) + "\n"),
              std::string::npos)
        << rig.config();
}

// Another user's hub rule (open to all) over 30 devices of its own server,
// each matching root's 1 s before-bind hook: the rule's uses are that
// user's and wait in the other users' lane, so root's use of its own device
// finds root's lane free and is answered OK. The rule keeps its owner in the
// file beside it.
TEST(Use, AnotherUsersHubRuleNeverFillsRootsLane)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    const SimServerProcess other = startOtherServer(rig, 30, "SIM-0002", "Disk");
    ASSERT_NE(other.port, 0);
    ASSERT_NO_FATAL_FAILURE(rig.startClientWithConfig(
        "[General]\nLanguage=EN-US\n[Settings]\nManualHubs=127.0.0.1:" + std::to_string(rig.port) + ",127.0.0.1:" +
        std::to_string(other.port) + "\n[Events]\nonClientBeforeBind.1234.5678=sleep 1\n"));
    ASSERT_TRUE(rig.waitForListing("Disk30")) << rig.diagnostics();
    ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();

    Command rule({kQzcl, "-t", "AUTO USE HUB,Other"});
    rule.uid = kNobody;
    ASSERT_EQ(rig.sb.run(rule, 8s).out, "OK\n") << rig.diagnostics();
    const RunResult root = rig.request("USE," + kDevice);
    EXPECT_EQ(root.out, "OK\n") << rig.diagnostics();
    EXPECT_TRUE(useOf(rig, kAddress)) << rig.diagnostics();
    EXPECT_NE(rig.config().find("[AutoShareOwner]\nOther=user " + std::to_string(kNobody) + "\n"), std::string::npos)
        << rig.config();
}

namespace {

struct TurnCase {
    const char* name;
    // The other server's serial; it reconnects with a new one when set.
    const char* serial;
    bool reconnects;
};

void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

class AnotherServersHooks : public testing::TestWithParam<TurnCase> {};

} // namespace

// A second server on the host of root's server, whose devices root's hub
// rule uses and whose after-bind hooks each take 3 s: whatever serial it
// claims, and however often it comes back with a new one, root's own
// after-bind hook runs within 5 s of root's use.
TEST_P(AnotherServersHooks, NeverHoldRootsAfterBindHookLong)
{
    const TurnCase& c = GetParam();
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(
        rig.startServer({"--name", kServerName, "--hostname", kHostName, "--serial", "LAB-0001"}));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    const SimServerProcess other = startOtherServer(rig, 4, c.serial);
    ASSERT_NE(other.port, 0);
    const std::string started = "/tmp/other-hooks.txt";
    const std::string rootHook = "/tmp/root-hook.txt";
    ASSERT_NO_FATAL_FAILURE(rig.startClientWithConfig(
        "[General]\nLanguage=EN-US\nAutoRefreshLookupPeriod=2\n[Settings]\nManualHubs=127.0.0.1:" +
        std::to_string(rig.port) + ",127.0.0.1:" + std::to_string(other.port) +
        "\n[AutoShare]\nOther=1\n[Events]\nonClientAfterBind.1234.5678=echo started >> " + started + "; sleep 3\n" +
        "onClientAfterBind.1234.5678.5." + kServerName + "=echo root >> " + rootHook + "\n"));
    ASSERT_TRUE(rig.sb.waitForFile(started, 8s, std::regex("started"))) << rig.diagnostics();
    if (c.reconnects) {
        for (int n = 1; n <= 3; ++n) {
            ASSERT_TRUE(other.process->waitForLine("BOUND address=4 conn=" + std::to_string(n), 10s))
                << rig.diagnostics();
            ASSERT_TRUE(simCommand(*other.process, "ack serial=EVIL-" + std::to_string(n + 1)));
            ASSERT_TRUE(simCommand(*other.process, "close"));
        }
        ASSERT_TRUE(other.process->waitForLine("BOUND address=4 conn=4", 10s)) << rig.diagnostics();
    }
    ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();

    ASSERT_EQ(rig.request("USE," + kDevice).out, "OK\n") << rig.diagnostics();
    const auto used = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.sb.waitForFile(rootHook, 20s, std::regex("^root\n$"))) << rig.diagnostics();
    EXPECT_LE(std::chrono::steady_clock::now() - used, scaledTimeout(5s)) << rig.log();
}

INSTANTIATE_TEST_SUITE_P(Use, AnotherServersHooks,
                         testing::Values(TurnCase{"ClaimingRootsServersSerial", "LAB-0001", false},
                                         TurnCase{"ReconnectingWithANewSerial", "EVIL-1", true}),
                         [](const testing::TestParamInfo<TurnCase>& info) { return info.param.name; });
