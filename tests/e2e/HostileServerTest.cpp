// A hostile server against the real client: floods that must cost the client
// bounded memory and bounded time, never the process.
#include "E2ePaths.h"
#include "E2eText.h"
#include "Sandbox.h"
#include "SimServerProcess.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

using namespace e2e;
using namespace sandbox;
using namespace std::chrono_literals;

namespace {

constexpr long kMiB = 1024 * 1024;

// Instrumented builds stretch time and carry shadow memory and freed-block
// quarantines of their own.
bool instrumented()
{
    return scaledTimeout(1s) > 1s;
}

// Peak resident size in bytes (VmHWM), -1 when it cannot be read.
long peakResident(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6)) * 1024;
    return -1;
}

struct Rig {
    Sandbox sb;
    std::shared_ptr<SandboxProcess> server;
    std::shared_ptr<SandboxProcess> client;

    void start()
    {
        const SimServerProcess started = startSimServer(sb, {}, scaledTimeout(5s));
        server = started.process;
        if (started.port == 0)
            return;
        sb.writeFile(kConfig, "[General]\nLanguage=EN-US\n[Settings]\nManualHubs=127.0.0.1:" +
                                  std::to_string(started.port) + "\n[Transport]\nPingInterval=1\n");
        client = sb.spawn(Command({kQzcl, "-c", kConfig, "-l", kLog}));
        ASSERT_TRUE(server->waitForLine(std::regex("^RECV type=9 .*"), scaledTimeout(6s)))
            << server->output() << "\nlog: " << log();
    }
    std::string log() const { return sb.readFile(kLog).value_or("(no log)"); }
    size_t logCount(const std::string& text) const { return occurrences(log(), text); }
};

}  // namespace

// Frames of about 200 KB that each decode to a 50 MB text: the client reads
// no faster than it handles them, drops texts too long to show, stays small
// and still ends at once on SIGTERM.
class LzBomb : public testing::TestWithParam<int> {};

TEST_P(LzBomb, CostsBoundedMemoryAndSigtermStillEndsTheClient)
{
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.server->writeStdin("bomb 1000 " + std::to_string(GetParam()) + " 50000000\n"));

    // Under way once the client holds a decoded frame (decoded straight into
    // its message block, so one 50 MB copy).
    const pid_t pid = rig.client->pid();
    ASSERT_TRUE(waitUntil([&] { return peakResident(pid) > 45 * kMiB; }, scaledTimeout(20s))) << rig.log();
    ASSERT_TRUE(waitUntil([&] { return rig.logCount("bytes is longer than 1048576, dropped") >= 5; }, scaledTimeout(20s)))
        << rig.log();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(rig.client->running()) << rig.client->output(Stream::Err);
    const long peak = peakResident(pid);
    EXPECT_LT(peak, (instrumented() ? 2048 : 512) * kMiB);

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.client->signal(SIGTERM));
    EXPECT_EQ(rig.client->wait(scaledTimeout(5s)), ExitStatus::code(0)) << rig.client->output(Stream::Err);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, scaledTimeout(2s));
}

INSTANTIATE_TEST_SUITE_P(HostileServer, LzBomb, testing::Values(79, 45),
                         [](const testing::TestParamInfo<int>& info) { return "Type" + std::to_string(info.param); });

// 100,000 reports of new devices: each costs a look-up, the connection keeps
// 4,096 of them, and the control interface answers right after the last.
TEST(HostileServer, DeviceFloodLeavesTheControlInterfaceAnswering)
{
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.server->writeStdin("device-flood 100000\n"));
    ASSERT_TRUE(rig.server->waitForLine(std::regex("^(OK|ERR.*)$"), scaledTimeout(60s))) << rig.server->output();
    ASSERT_TRUE(rig.server->waitForLine(std::regex("^OK$"), 0s)) << rig.server->output();

    // The control client waits 4 s for a reply and then fails: a main thread
    // held by the flood leaves LIST unanswered.
    RunResult list = rig.sb.run(Command({kQzcl, "-t", "LIST"}), scaledTimeout(10s));
    if (instrumented()) {
        // An instrumented main thread on a loaded machine may still be working
        // through the reports; what counts there is that it comes back.
        for (int tries = 0; tries < 10 && list.status != ExitStatus::code(0); ++tries)
            list = rig.sb.run(Command({kQzcl, "-t", "LIST"}), scaledTimeout(10s));
    }
    ASSERT_EQ(list.status, ExitStatus::code(0)) << list.out << list.err;
    EXPECT_NE(list.out.find("Sim Device"), std::string::npos) << list.out.substr(0, 2000);
    // The connection may still be reading reports when LIST is answered; the
    // line comes once the main thread has handled the 4,097th.
    EXPECT_TRUE(waitUntil([&] { return rig.logCount("reports more than 4096 devices") >= 1; }, 10s))
        << rig.log().substr(0, 4000);
    EXPECT_EQ(rig.logCount("reports more than 4096 devices"), 1u) << rig.log().substr(0, 4000);
    EXPECT_TRUE(rig.client->running());
}
