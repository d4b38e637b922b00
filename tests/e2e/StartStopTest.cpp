// Starting and stopping as a user does it: relative paths given to a daemon,
// Ctrl-C in the foreground, and a start that meets an instance on its way out.
#include "UseDevice.h"
#include "UseRig.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

using namespace userig;
using namespace sandbox;
using namespace std::chrono_literals;

namespace {

const std::string kPidFile = "/var/run/qzcl.pid";
const std::vector<std::string> kEndpoints = {"/tmp/qzclient", "/tmp/qzclient_response", "/tmp/qzclient_ipc/socket"};

// A client using the server's loopback device, attached through the player;
// `extra` is appended to its configuration.
void startUsing(UseRig& rig, const std::string& extra = "")
{
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    ASSERT_NO_FATAL_FAILURE(rig.startClient(extra));
    ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();
    ASSERT_EQ(rig.request("USE," + kDevice).out, "OK\n") << rig.diagnostics();
    ASSERT_TRUE(rig.player->waitForAttach(8s)) << rig.diagnostics();
    // The socket comes up on its own thread after the FIFOs.
    for (const std::string& path : kEndpoints)
        ASSERT_TRUE(waitUntil([&] { return rig.sb.exists(path); }, 5s)) << path;
}

// Processes of the group that are alive (not yet ended, zombies aside).
std::vector<pid_t> liveInGroup(pid_t group)
{
    std::vector<pid_t> live;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return live;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        std::ifstream in("/proc/" + std::string(entry->d_name) + "/stat");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(text.substr(close + 1));
        char state = 0;
        long parent = 0;
        long pgrp = 0;
        if (fields >> state >> parent >> pgrp && pgrp == group && state != 'Z')
            live.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return live;
}

} // namespace

// The daemon works in "/": what was typed relative to the starting directory
// is still found there. From "/" the same words would name /tmp/qzcl.*.
TEST(Daemon, RelativePathsAreTakenFromTheStartingDirectory)
{
    Sandbox sb;
    sb.makeDir("/tmp/start");
    sb.makeDir("/tmp/start/tmp");
    sb.writeFile("/tmp/start/tmp/qzcl.ini", "[General]\nLanguage=EN-US\n");
    Command start({kQzcl, "-n", "-c", "tmp/qzcl.ini", "-l", "tmp/qzcl.log"});
    start.cwd = "/tmp/start";
    auto parent = sb.spawn(start);
    ASSERT_EQ(parent->wait(5s), ExitStatus::code(0)) << parent->output(Stream::Err);
    const auto pidText = sb.waitForFile(kPidFile, 5s, std::regex(R"(^\d+$)"));
    ASSERT_TRUE(pidText);
    auto daemon = sb.adopt(std::stoi(*pidText));

    const auto log = sb.waitForFile("/tmp/start/tmp/qzcl.log", 5s, std::regex("IPC available at "));
    ASSERT_TRUE(log) << sb.readFile("/tmp/qzcl.log").value_or("(nothing at /tmp/qzcl.log either)");
    EXPECT_NE(log->find("Using config at /tmp/start/tmp/qzcl.ini"), std::string::npos) << *log;
    EXPECT_FALSE(sb.exists("/tmp/qzcl.log"));
    EXPECT_FALSE(sb.exists("/tmp/qzcl.ini"));

    EXPECT_EQ(sb.run(Command({kQzcl, "-t", "EXIT"})).out, "OK\n");
    EXPECT_EQ(daemon->wait(8s), ExitStatus::code(0));
}

// Ctrl-C takes the same way out as SIGTERM: the device is detached, the
// endpoints are removed and the status is 0.
TEST(Shutdown, SigintStopsDevicesAndRemovesTheEndpoints)
{
    sandbox::Options options = UseRig::options();
    options.syslog = true;
    UseRig rig(options);
    ASSERT_NO_FATAL_FAILURE(startUsing(rig));

    ASSERT_TRUE(rig.client->signal(SIGINT));
    EXPECT_EQ(rig.player->waitForDetach(5s), 0) << rig.diagnostics();
    EXPECT_EQ(rig.client->wait(8s), ExitStatus::code(0)) << rig.diagnostics();
    for (const std::string& path : kEndpoints)
        EXPECT_FALSE(rig.sb.exists(path)) << path;
    EXPECT_TRUE(rig.sb.syslog().waitFor("Caught SIGINT, shutting down client", 5s));
}

// "EXIT" answers before the instance has stopped its device and ended; a
// client started in that time waits for it to go and then runs, instead of
// handing over to an instance that is about to end.
TEST(Shutdown, StartDuringAnExitEndsWithARunningClient)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(startUsing(rig));

    ASSERT_EQ(rig.request("EXIT").out, "OK\n");
    const std::string secondLog = "/tmp/second.log";
    auto second = rig.sb.spawn(Command({kQzcl, "-c", kConfig, "-l", secondLog}));
    EXPECT_EQ(rig.client->wait(8s), ExitStatus::code(0)) << rig.diagnostics();

    const auto log = rig.sb.waitForFile(secondLog, 10s, std::regex("IPC available at "));
    ASSERT_TRUE(log) << "stdout: " << second->output() << "\nstatus: " << second->wait(1s).value_or(ExitStatus::code(-1));
    EXPECT_TRUE(second->running());
    const RunResult list = rig.request("LIST");
    EXPECT_EQ(list.status, ExitStatus::code(0)) << list.out;
    EXPECT_NE(list.out.find("not running as a service"), std::string::npos) << list.out;

    ASSERT_TRUE(second->signal(SIGTERM));
    EXPECT_EQ(second->wait(8s), ExitStatus::code(0));
}

// A hook that never ends, after a bind or before one (which another user's
// request may start), holds up EXIT only for a short grace: then its process
// group is ended, the log names it, and the client ends. A use whose hook
// never ended is not asked of the server.
TEST(Shutdown, ExitEndsAHookThatNeverEnds)
{
    struct Case {
        const char* key;
        bool afterAttach;
    };
    const Case cases[] = {
        {"onClientAfterBind.1234.5678", true},
        {"onClientBeforeBind.1234.5678", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        UseRig rig;
        const std::string groupFile = "/tmp/hook-group";
        const std::string hook =
            "[Events]\n" + std::string(c.key) + "=echo $$ > " + groupFile + "; sleep 1000; true\n";
        std::shared_ptr<SandboxProcess> use;
        if (c.afterAttach) {
            ASSERT_NO_FATAL_FAILURE(startUsing(rig, hook));
        } else {
            ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
            ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
            ASSERT_NO_FATAL_FAILURE(rig.startClient(hook));
            ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();
            Command request({kQzcl, "-t", "USE," + kDevice});
            request.uid = kNobody;
            use = rig.sb.spawn(request);
        }
        const auto groupText = rig.sb.waitForFile(groupFile, 5s, std::regex("^[0-9]+\n$"));
        ASSERT_TRUE(groupText) << rig.diagnostics();
        // The shell's pid, which names the hook's process group.
        const pid_t group = std::stoi(*groupText);
        ASSERT_EQ(::kill(group, 0), 0);

        const auto exited = std::chrono::steady_clock::now();
        ASSERT_EQ(rig.request("EXIT").out, "OK\n");
        EXPECT_EQ(rig.client->wait(10s), ExitStatus::code(0)) << rig.diagnostics();
        EXPECT_GE(std::chrono::steady_clock::now() - exited, 2900ms);
        EXPECT_TRUE(waitUntil([&] { return liveInGroup(group).empty(); }, 3s));
        EXPECT_NE(rig.log().find("Hook /Events/" + std::string(c.key) + " still runs at shut-down after 3 s, ending it"),
                  std::string::npos)
            << rig.log();
        if (!c.afterAttach) {
            EXPECT_FALSE(rig.received(25, 0ms)) << rig.diagnostics();
        }
    }
}
