// Auto-use rules and refused binds as the server sees them: the real client,
// the simulated server's emulated devices and the test as the kernel.
#include "UseDevice.h"
#include "UseRig.h"

#include <gtest/gtest.h>

#include <functional>

using namespace userig;
using namespace sandbox;
using namespace std::chrono_literals;

namespace {

// The device and port, device and port keys of the emulated device (product
// id, then vendor id, in decimal).
const std::string kDevicePortKey = "Lab.22136.4660.5";
const std::string kDeviceKey = "Lab.22136.4660";
const std::string kPortKey = "Lab.5";
const std::string kOtherClient = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

// The configuration line "key=value" of the group, or "" when absent.
bool hasEntry(const std::string& config, const std::string& entry)
{
    return ("\n" + config).find("\n" + entry + "\n") != std::string::npos;
}

// Whether the file comes to hold the device's three rules with these values;
// they are saved one after another.
bool rulesBecome(UseRig& rig, const std::string& devicePort, const std::string& device, const std::string& port)
{
    return waitUntil(
        [&] {
            const std::string config = rig.config();
            return hasEntry(config, kDevicePortKey + "=" + devicePort) && hasEntry(config, kDeviceKey + "=" + device) &&
                   hasEntry(config, kPortKey + "=" + port);
        },
        3s);
}

struct RefusedCase {
    const char* name;
    std::string device;  // the emulate command's kind and fields after the address
    std::string bindFail;  // a wire status for "bind-fail", or empty
    std::string config;
    bool explicitUse;  // a "USE" request instead of the auto-use rule
    std::function<void(UseRig&)> check;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

const std::string kAutoUsed = "[AutoShare]\n" + kDevicePortKey + "=1\n";

std::vector<RefusedCase> refusedCases()
{
    return {
        {"ErrorIsRetriedAfterTheRetryDelay", "loopback", "-1",
         "[General]\nRetryAutoUseDelaySec=1\n" + kAutoUsed, false,
         [](UseRig& rig) {
             auto first = rig.received(25);
             auto second = rig.received(25);
             ASSERT_TRUE(first && second) << rig.diagnostics();
             EXPECT_GE(second->seen - first->seen, 900ms);
             EXPECT_TRUE(hasEntry(rig.config(), kDevicePortKey + "=1")) << rig.config();
         }},
        {"UseOfADeviceHeldHereIsNotRetried", "loopback", "", "[General]\nRetryAutoUseDelaySec=1\n" + kAutoUsed,
         false,
         [](UseRig& rig) {
             ASSERT_TRUE(rig.received(25)) << rig.diagnostics();
             auto kernel = rig.attached();
             ASSERT_TRUE(kernel) << rig.diagnostics();
             // A use of a device this client holds is done already: its
             // server, which would refuse it, is not asked.
             EXPECT_EQ(rig.request("USE," + kDevice).out, "OK\n");
             EXPECT_FALSE(rig.received(25, 2500ms)) << rig.diagnostics();
             EXPECT_EQ(rig.log().find("Retrying to use device"), std::string::npos) << rig.log();
             EXPECT_TRUE(enumerate(*kernel)) << kernel->error();
         }},
        {"RefusalSwitchesTheDeviceRulesOff", "loopback", "-2", kAutoUsed, false,
         [](UseRig& rig) {
             ASSERT_TRUE(rig.received(25)) << rig.diagnostics();
             EXPECT_TRUE(rulesBecome(rig, "0", "0", "0")) << rig.config();
             EXPECT_FALSE(rig.received(25, 1500ms));
         }},
        {"InUseIsAskedForAgainWhenFree", "loopback", "-6", "", true,
         [](UseRig& rig) {
             ASSERT_TRUE(rig.received(25)) << rig.diagnostics();
             EXPECT_FALSE(rig.received(25, 500ms));
             ASSERT_TRUE(rig.command("bind-fail 5 off"));
             ASSERT_TRUE(rig.command("device report"));
             ASSERT_TRUE(rig.received(25)) << rig.diagnostics();
             EXPECT_TRUE(rig.attached()) << rig.diagnostics();
         }},
        {"SavedPasswordAnswersTheDemand", "password secret", "",
         "[General]\nPresavedPasswords=Lab.5,secret\n" + kAutoUsed, false,
         [](UseRig& rig) {
             ASSERT_TRUE(rig.received(66)) << rig.diagnostics();
             EXPECT_TRUE(rig.server->waitForLine("BOUND address=5", 3s)) << rig.diagnostics();
             EXPECT_TRUE(rig.attached()) << rig.diagnostics();
         }},
        {"WrongSavedPasswordIsSentOnce", "password secret", "",
         "[General]\nPresavedPasswords=Lab.5,guess\n" + kAutoUsed, false,
         [](UseRig& rig) {
             ASSERT_TRUE(rig.received(66)) << rig.diagnostics();
             EXPECT_TRUE(rig.server->waitForLine("REFUSED address=5 conn=1 status=-8", 3s)) << rig.diagnostics();
             EXPECT_FALSE(rig.received(66, 1500ms)) << rig.diagnostics();
             EXPECT_FALSE(rig.player->waitForAttach(100ms));
         }},
    };
}

class RefusedBind : public testing::TestWithParam<RefusedCase> {};

} // namespace

TEST_P(RefusedBind, WireEffects)
{
    const RefusedCase& c = GetParam();
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    ASSERT_TRUE(rig.command("emulate 5 " + c.device + " " + kIdentity + " product=Loop"));
    if (!c.bindFail.empty()) {
        ASSERT_TRUE(rig.command("bind-fail 5 " + c.bindFail));
    }
    ASSERT_NO_FATAL_FAILURE(rig.startClient(c.config));
    if (c.explicitUse) {
        ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();
        rig.request("USE," + kDevice);
    }
    c.check(rig);
    EXPECT_EQ(rig.player->problems(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(AutoUse, RefusedBind, testing::ValuesIn(refusedCases()),
                         [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// "AUTO USE DEVICE PORT" switches its own rule on and the device's other two
// off; the device is used once it is free, after the configured delay; the
// clear removes every rule.
TEST(AutoUse, DevicePortRuleUsesTheDeviceWhenFreeUntilCleared)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    ASSERT_TRUE(rig.command("emulate 5 loopback vid=0x1234 pid=0x5678 product=Loop state=3 bound-uuid=" +
                            kOtherClient));
    ASSERT_NO_FATAL_FAILURE(rig.startClient("[General]\nAutoUseDelaySec=1\n"));
    ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();

    EXPECT_EQ(rig.request("AUTO USE DEVICE PORT," + kDevice).out, "OK\n");
    EXPECT_TRUE(rulesBecome(rig, "1", "0", "0")) << rig.config();
    const std::string list = rig.request("LIST").out;
    const size_t line = list.find("Loop");
    ASSERT_NE(line, std::string::npos) << list;
    const size_t lineStart = list.rfind('\n', line) + 1;
    EXPECT_NE(list.substr(lineStart, list.find('\n', line) - lineStart).find('*'), std::string::npos) << list;
    // Held by another client: nothing is asked for.
    EXPECT_FALSE(rig.received(25, 1200ms));

    const auto freed = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    auto use = rig.received(25);
    ASSERT_TRUE(use) << rig.diagnostics();
    EXPECT_GE(use->seen - freed, 900ms);
    EXPECT_TRUE(rig.attached()) << rig.diagnostics();

    EXPECT_EQ(rig.request("AUTO USE CLEAR ALL").out, "OK\n");
    EXPECT_TRUE(waitUntil([&] { return rig.config().find("AutoShare") == std::string::npos; }, 3s)) << rig.config();
    const std::string cleared = rig.request("LIST").out;
    // Only the legend keeps its "*".
    EXPECT_EQ(cleared.find("*-->"), std::string::npos) << cleared;
    EXPECT_EQ(cleared.find(") *\n"), std::string::npos) << cleared;
    EXPECT_EQ(rig.player->problems(), std::vector<std::string>());
}

// Root's auto-use rules (the device's and its hub's) hold the device and the
// configuration's folder is read-only: the rules cannot be switched off, so
// "STOP USING" keeps the device (released, a rule would take it again), says
// why, and leaves both rules on, in memory and in the file.
TEST(AutoUse, StopUsingThatCannotSwitchTheRuleOffKeepsTheDeviceAndSaysWhy)
{
    UseRig rig;
    const std::string dir = "/tmp/conf";
    rig.configPath = dir + "/qzcl.ini";
    rig.sb.makeDir(dir);
    ASSERT_EQ(rig.sb.makeMountPoint(dir).status, ExitStatus::code(0));
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    ASSERT_NO_FATAL_FAILURE(rig.startClient("[AutoShare]\nLab.22136.4660.5=1\nLab=1\n"));
    ASSERT_TRUE(rig.received(25)) << rig.diagnostics();
    auto kernel = rig.attached();
    ASSERT_TRUE(kernel) << rig.diagnostics();
    const RunResult readOnly = rig.sb.makeReadOnly(dir);
    ASSERT_EQ(readOnly.status, ExitStatus::code(0)) << readOnly.err;

    EXPECT_EQ(rig.request("STOP USING," + kDevice).out, "ERROR: Configuration not saved: Read-only file system\n");
    EXPECT_FALSE(rig.server->waitForLine("UNBOUND address=5 conn=1 reason=stop", 1500ms)) << rig.diagnostics();
    EXPECT_EQ(rig.request("CONFIG_READ_STRING,/AutoShare/Lab.22136.4660.5").out, "1\n");
    EXPECT_EQ(rig.request("CONFIG_READ_STRING,/AutoShare/Lab").out, "1\n");
    EXPECT_TRUE(hasEntry(rig.config(), kDevicePortKey + "=1")) << rig.config();
    EXPECT_TRUE(hasEntry(rig.config(), "Lab=1")) << rig.config();
    EXPECT_TRUE(enumerate(*kernel)) << kernel->error();
    EXPECT_EQ(rig.player->problems(), std::vector<std::string>());
}
