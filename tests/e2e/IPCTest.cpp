// The control endpoints of a running qzcl, driven from outside as users do.
#include "E2ePaths.h"
#include "FifoResponder.h"
#include "Sandbox.h"
#include "UseDevice.h"
#include "UseRig.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;
using namespace sandbox;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 5s;

Command qzcl(std::vector<std::string> args, std::optional<uid_t> uid = std::nullopt)
{
    args.insert(args.begin(), kQzcl);
    Command command(std::move(args));
    command.uid = uid;
    return command;
}

// An interactive instance whose endpoints are up.
std::shared_ptr<SandboxProcess> startInstance(Sandbox& sb, const std::string& config = "",
                                              const std::string& configPath = kConfig)
{
    sb.writeFile(configPath, config);
    auto instance = sb.spawn(qzcl({"-c", configPath, "-l", kLog}));
    EXPECT_TRUE(sb.waitForFile(kLog, kWait, std::regex("IPC available at /tmp/qzclient")))
        << sb.readFile(kLog).value_or("(no log)") << instance->output(Stream::Err);
    EXPECT_TRUE(waitUntil([&] { return sb.exists("/tmp/qzclient_ipc/socket"); }, kWait));
    return instance;
}

// The instance's socket reached from the test through the sandbox's root.
std::string socketPath(Sandbox& sb)
{
    return "/proc/" + std::to_string(sb.holderPid()) + "/root/tmp/qzclient_ipc/socket";
}

// Sends raw bytes over the socket and reads to the end of the connection.
std::optional<std::string> socketExchange(Sandbox& sb, const std::string& bytes, std::chrono::milliseconds timeout = kWait)
{
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string path = socketPath(sb);
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // The socket file exists from its bind; it is refused until the listen.
    const auto connectBy = std::chrono::steady_clock::now() + scaledTimeout(kWait);
    while (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != ECONNREFUSED || std::chrono::steady_clock::now() >= connectBy)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        return std::nullopt;
    shutdown(fd.get(), SHUT_WR);
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + scaledTimeout(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd pfd = {fd.get(), POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0)
            continue;
        char buf[4096];
        ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0)
            return reply;
        reply.append(buf, static_cast<size_t>(n));
    }
    return std::nullopt;
}

// One FIFO exchange as a plain writer does it: the request, then the reply
// up to and including its end byte.
std::optional<std::string> fifoExchange(Sandbox& sb, const std::string& request)
{
    {
        // The instance may not be reading its FIFO yet (ENXIO until it is).
        UniqueFd out;
        const auto openBy = std::chrono::steady_clock::now() + scaledTimeout(kWait);
        while (!(out = sb.openFile("/tmp/qzclient", O_WRONLY | O_NONBLOCK)) && std::chrono::steady_clock::now() < openBy)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!out)
            return std::nullopt;
        if (write(out.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            return std::nullopt;
    }
    UniqueFd in = sb.openFile("/tmp/qzclient_response", O_RDONLY | O_NONBLOCK);
    if (!in)
        return std::nullopt;
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + scaledTimeout(kWait);
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd pfd = {in.get(), POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(in.get(), buf, sizeof buf);
        if (n > 0)
            reply.append(buf, static_cast<size_t>(n));
        if (!reply.empty() && reply.back() == '\x01')
            return reply;
    }
    return std::nullopt;
}

std::string expectedHelp(const std::string& program)
{
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"List devices", "\"LIST\""},
        {"Get the detailed full client state as an XML Document", "GET CLIENT STATE"},
        {"Use a device", "\"USE,<address>[,password]\""},
        {"Stop using a device", "\"STOP USING,<address>\""},
        {"Stop using all devices on all clients", "\"STOP USING ALL[,<address>[:port] | <Lumeno address>]\""},
        {"Stop using all devices just for this client", "\"STOP USING ALL LOCAL\""},
        {"Device Information", "\"DEVICE INFO,<address>\""},
        {"Server Information", "\"SERVER INFO,<server name>\""},
        {"Set device nickname", "\"DEVICE RENAME,<address>,<nickname>\""},
        {"Rename server", "\"SERVER RENAME,<hubaddress:port>,<new name>\""},
        {"Turn auto-use all devices on", "\"AUTO USE ALL\""},
        {"Turn Auto-use all devices on this hub on/off", "\"AUTO USE HUB,<server name>\""},
        {"Turn Auto-use any device on this port on/off", "\"AUTO USE PORT,<address>\""},
        {"Turn Auto-use this device on any port on/off", "\"AUTO USE DEVICE,<address>\""},
        {"Turn Auto-use this device on this port on/off", "\"AUTO USE DEVICE PORT,<address>\""},
        {"Clear all auto-use settings", "\"AUTO USE CLEAR ALL\""},
        {"Specify server to connect to", "\"MANUAL HUB ADD,<address>[:port] | <Lumeno address>\""},
        {"Remove a manually specified hub", "\"MANUAL HUB REMOVE,<address>[:port] | <Lumeno address>\""},
        {"Remove all manually specified hubs", "\"MANUAL HUB REMOVE ALL\""},
        {"List all reverse clients", "\"LIST REVERSE,<server serial>\""},
        {"List manually specified hubs", "\"MANUAL HUB LIST\""},
        {"Clear client log", "\"CLEAR LOG\""},
        {"Set a custom device event", "\"CUSTOM EVENT,<address>,<event>\""},
        {"Turn auto-find off", "\"AUTOFIND\""},
        {"Turn reverse lookup on", "\"REVERSE\""},
        {"Turn reverse SSL lookup on", "\"SSLREVERSE\""},
        {"Shutdown the client", "\"EXIT\""},
        {"Help", "\"HELP\""},
    };
    std::string text = "\nTovrenet (v5.4.9) API commands (<> = required, [] = optional, | = OR):\n\n";
    for (const auto& [description, usage] : entries)
        text += description + ":\n    " + usage + "\n";
    text += "\nE.g: To get a list of devices, " + program + " -t \"LIST\"";
    text += "\nE.g: Use a device, " + program + " -t \"USE,QNAP.114\"";
    return text;
}

} // namespace

// ---- qzcl -t ----------------------------------------------------------------

struct ControlCase {
    const char* name;
    std::string request;
    std::string out;  // the whole standard output
    int status;
};

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

class ControlReplies : public testing::TestWithParam<ControlCase> {};

TEST_P(ControlReplies, PrintsTheReplyWithItsStatus)
{
    const ControlCase& c = GetParam();
    Sandbox sb;
    auto instance = startInstance(sb);
    RunResult r = sb.run(qzcl({"-t", c.request}));
    EXPECT_EQ(r.status, ExitStatus::code(c.status)) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(instance->running());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ControlReplies,
    testing::Values(ControlCase{"Version", "VERSION", "5.4.9\n", 0},
                    ControlCase{"VersionAnyCaseAndBlanks", "  version ", "5.4.9\n", 0},
                    ControlCase{"Help", "HELP", expectedHelp(kQzcl) + "\n", 0},
                    ControlCase{"Unknown", "NONSENSE,1", "ERROR: Unknown IPC request \"NONSENSE,1\"\n", 2},
                    ControlCase{"IsService", "IS SERVICE", "FALSE\n", 0},
                    ControlCase{"BadAddress", "STOP USING,host.abc", "ERROR: invalid address\n", 2},
                    ControlCase{"UseWithoutResult", "USE,7", "FAILED\n", 1},
                    ControlCase{"ManualHubListEmpty", "MANUAL HUB LIST", "\n", 0},
                    ControlCase{"EvtRefusesShutDownIds",
                                "EVT,<StringPayload eventId=\"34\" string=\"\"/>", "ERROR: Event 34 may not be posted\n", 2},
                    ControlCase{"EvtBrokenXml", "EVT,<StringPayload", "ERROR:XML load failed\n", 2}),
    [](const testing::TestParamInfo<ControlCase>& info) { return info.param.name; });

TEST(Control, ExitEndsTheInstanceWithStatusZero)
{
    Sandbox sb;
    auto instance = startInstance(sb);
    RunResult r = sb.run(qzcl({"-t", "EXIT"}));
    EXPECT_EQ(r.status, ExitStatus::code(0));
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(instance->wait(kWait), ExitStatus::code(0));
    EXPECT_FALSE(sb.exists("/tmp/qzclient"));
    EXPECT_FALSE(sb.exists("/tmp/qzclient_response"));
    EXPECT_FALSE(sb.exists("/tmp/qzclient_ipc"));
}

TEST(Control, EvtPostsAnEventByItsPayloadXml)
{
    Sandbox sb;
    auto instance = startInstance(sb, "[General]\nReverseLookup=false\n");
    // 60 toggles reverse lookup, which the instance writes to its configuration.
    RunResult r = sb.run(qzcl({"-t", "EVT,<StringPayload eventId=\"60\" string=\"\"/>"}));
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_TRUE(sb.waitForFile(kConfig, kWait, std::regex("ReverseLookup=(1|true)")))
        << sb.readFile(kConfig).value_or("");
}

// ---- start while an instance runs -------------------------------------------------

TEST(SecondStart, InteractiveAsksTheRunningInstanceAndEnds)
{
    Sandbox sb;
    auto instance = startInstance(sb);
    RunResult r = sb.run(qzcl({"-c", kConfig, "-l", "/tmp/second.log"}));
    EXPECT_EQ(r.status, ExitStatus::code(0)) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(instance->running());
    EXPECT_FALSE(sb.exists("/tmp/second.log")) << "the second process never started up";
}

TEST(SecondStart, DaemonWhileADaemonRunsIsRefused)
{
    Sandbox sb;
    sb.writeFile(kConfig, "");
    auto parent = sb.spawn(qzcl({"-n", "-c", kConfig, "-l", kLog}));
    ASSERT_EQ(parent->wait(kWait), ExitStatus::code(0));
    const auto pidText = sb.waitForFile("/var/run/qzcl.pid", kWait, std::regex(R"(^\d+$)"));
    ASSERT_TRUE(pidText);
    auto daemon = sb.adopt(std::stoi(*pidText));
    ASSERT_TRUE(waitUntil([&] { return sb.exists("/tmp/qzclient_ipc/socket"); }, kWait));

    RunResult r = sb.run(qzcl({"-n", "-c", kConfig, "-l", "/tmp/second.log"}));
    EXPECT_EQ(r.status, ExitStatus::code(1));
    EXPECT_NE((r.out + r.err).find("An instance of Tovrenet service is already running!"), std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(sb.run(qzcl({"-t", "IS SERVICE"})).out, "TRUE\n");

    ASSERT_TRUE(daemon->signal(SIGTERM));
    EXPECT_EQ(daemon->wait(kWait), ExitStatus::code(0));
}

// ---- framing --------------------------------------------------------------------

TEST(Framing, FifoReplyEndsWithU0001)
{
    Sandbox sb;
    auto instance = startInstance(sb);
    EXPECT_EQ(fifoExchange(sb, "VERSION"), std::optional<std::string>("5.4.9\x01"));
    EXPECT_EQ(fifoExchange(sb, "version\n"), std::optional<std::string>("5.4.9\x01"));
    // The line end stays inside the quotes of the unknown-request reply.
    EXPECT_EQ(fifoExchange(sb, "NOPE\n"), std::optional<std::string>("ERROR: Unknown IPC request \"NOPE\n\"\x01"));
}

TEST(Framing, SocketRequestEndsAt0x04AndReplyAtTheEndOfTheConnection)
{
    Sandbox sb;
    auto instance = startInstance(sb);
    EXPECT_EQ(socketExchange(sb, std::string("VERSION\x04", 8)), std::optional<std::string>("5.4.9"));
    EXPECT_EQ(socketExchange(sb, std::string("NOPE\n\x04", 6)),
              std::optional<std::string>("ERROR: Unknown IPC request \"NOPE\n\""));
    // Closed before the end byte: nothing is run, nothing answered.
    EXPECT_EQ(socketExchange(sb, "EXIT"), std::optional<std::string>(""));
    EXPECT_TRUE(instance->running());
    // A request over the size limit is refused.
    std::string huge(70 * 1024, 'A');
    EXPECT_EQ(socketExchange(sb, huge + "\x04"), std::optional<std::string>("ERROR: Request too long"));
}

TEST(Framing, LongRepliesArriveWhole)
{
    Sandbox sb;
    auto instance = startInstance(sb);
    std::string value;
    for (int i = 0; value.size() < 20000; ++i)
        value += "v" + std::to_string(i) + "-";
    ASSERT_EQ(sb.run(qzcl({"-t", "CONFIG_WRITE_STRING,/Test/Long," + value})).out, "OK\n");
    RunResult viaClient = sb.run(qzcl({"-t", "CONFIG_READ_STRING,/Test/Long"}));
    EXPECT_EQ(viaClient.out, value + "\n");
    EXPECT_EQ(fifoExchange(sb, "CONFIG_READ_STRING,/Test/Long"), std::optional<std::string>(value + "\x01"));
    EXPECT_EQ(socketExchange(sb, "CONFIG_READ_STRING,/Test/Long\x04"), std::optional<std::string>(value));
}

// ---- configuration requests -----------------------------------------------------

struct ConfigCase {
    const char* name;
    std::string request;
    std::string reply;
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

TEST(Config, ReadsGiveDefaultsAndWritesReachTheFile)
{
    Sandbox sb;
    auto instance = startInstance(sb, "[Known]\nBig=12345678901\nFlag=1\nText=hello\n");
    const std::vector<ConfigCase> cases = {
        {"StringDefault", "CONFIG_READ_STRING,/Absent/Key,a,b", "a,b"},
        {"StringNoDefault", "CONFIG_READ_STRING,/Absent/Key", ""},
        {"StringStored", "CONFIG_READ_STRING,/Known/Text,x", "hello"},
        {"LongBeyond32Bits", "CONFIG_READ_LONG,/Known/Big", "12345678901"},
        {"IntDefault", "CONFIG_READ_INT,/Absent/Key,42", "42"},
        {"BoolDefaultFalse", "CONFIG_READ_BOOL,/Absent/Key", "FALSE"},
        {"BoolSmallTrueIsFalse", "CONFIG_READ_BOOL,/Absent/Key,true", "FALSE"},
        {"BoolDefaultTrue", "CONFIG_READ_BOOL,/Absent/Key,1", "TRUE"},
        {"BoolStored", "CONFIG_READ_BOOL,/Known/Flag", "TRUE"},
        {"WriteStringWithCommas", "CONFIG_WRITE_STRING,/Settings/ManualHubs,a:1,b:2", "OK"},
        {"ReadItBack", "CONFIG_READ_STRING,/Settings/ManualHubs", "a:1,b:2"},
        {"HubList", "MANUAL HUB LIST", "a:1\nb:2\n"},
        {"WriteBool", "CONFIG_WRITE_BOOL,/New/Flag,TRUE", "OK"},
        {"ReadBool", "CONFIG_READ_BOOL,/New/Flag", "TRUE"},
        {"WriteIntFlushed", "CONFIG_WRITE_INT,/New/Number,77,1", "OK"},
        {"ReadInt", "CONFIG_READ_INT,/New/Number", "77"},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sb.run(qzcl({"-t", c.request})).out, c.reply + "\n");
    }
    const std::string file = sb.readFile(kConfig).value_or("");
    EXPECT_NE(file.find("ManualHubs=a:1,b:2"), std::string::npos) << file;
    EXPECT_NE(file.find("Number=77"), std::string::npos) << file;
    EXPECT_TRUE(std::regex_search(file, std::regex("\\[New\\][^\\[]*Flag=(1|true)"))) << file;
}

// The configuration's directory is mounted read-only (root writes through
// mere permissions): each request that changes the configuration is answered
// with the reason, and nothing of it is kept: the setting reads as before,
// the file is unchanged, the hub stays connected and no device is asked for.
// The log names the file and the reason.
TEST(Config, AChangeTheFileCannotTakeIsAnsweredWithTheReasonAndNotKept)
{
    userig::UseRig rig;
    const std::string dir = "/tmp/conf";
    rig.configPath = dir + "/qzcl.ini";
    rig.sb.makeDir(dir);
    ASSERT_EQ(rig.sb.makeMountPoint(dir).status, ExitStatus::code(0));
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", userig::kServerName, "--hostname", userig::kHostName}));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + userig::kIdentity + " product=Loop"));
    const std::string hub = "127.0.0.1:" + std::to_string(rig.port);
    ASSERT_NO_FATAL_FAILURE(rig.startClientWithConfig("[General]\nLanguage=EN\nAutoFind=0\n[Settings]\nManualHubs=" +
                                                      hub + "\n[AutoShare]\nLab.5=0\n"));
    ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();
    const RunResult readOnly = rig.sb.makeReadOnly(dir);
    ASSERT_EQ(readOnly.status, ExitStatus::code(0)) << readOnly.err;
    const std::string before = rig.config();

    const std::string notSaved = "ERROR: Configuration not saved: Read-only file system\n";
    struct Case {
        std::string request;
        std::string key;  // a setting the request would change, and its value
        std::string value;
        std::string answer;
    };
    const std::string device = userig::kDevice;
    const std::vector<Case> cases = {
        {"CONFIG_WRITE_STRING,/General/Language,DE-DE", "/General/Language", "EN", notSaved},
        {"CONFIG_WRITE_BOOL,/General/Language,1", "/General/Language", "EN", notSaved},
        {"CONFIG_WRITE_INT,/General/Language,7,1", "/General/Language", "EN", notSaved},
        {"CONFIG_WRITE_STRING,/New/Key,v", "/New/Key", "absent", notSaved},
        {"MANUAL HUB ADD,127.0.0.1:7", "/Settings/ManualHubs", hub, notSaved},
        {"MANUAL HUB REMOVE," + hub, "/Settings/ManualHubs", hub, notSaved},
        {"MANUAL HUB REMOVE ALL", "/Settings/ManualHubs", hub, notSaved},
        {"AUTO USE ALL", "/AutoShare/All", "absent", notSaved},
        {"AUTO USE HUB,Lab", "/AutoShare/Lab", "absent", notSaved},
        {"AUTO USE PORT," + device, "/AutoShare/Lab.5", "0", notSaved},
        {"AUTO USE DEVICE," + device, "/AutoShare/Lab.22136.4660", "absent", notSaved},
        {"AUTO USE DEVICE PORT," + device, "/AutoShare/Lab.22136.4660.5", "absent", notSaved},
        {"AUTO USE CLEAR ALL", "/AutoShare/Lab.5", "0", notSaved},
        {"CUSTOM EVENT," + device + ",onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$=true",
         "/Events/onClientAfterBind.1234.5678", "absent", notSaved},
        {"AUTOFIND", "/General/AutoFind", "0", notSaved},
        {"REVERSE", "/General/ReverseLookup", "absent", notSaved},
        {"SSLREVERSE ON", "/General/SSLReverseLookup", "absent", notSaved},
        // Nothing to change: the ordinary answer.
        {"REVERSE OFF", "/General/ReverseLookup", "absent", "OK\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(rig.request(c.request).out, c.answer);
        EXPECT_EQ(rig.request("CONFIG_READ_STRING," + c.key + ",absent").out, c.value + "\n");
        EXPECT_EQ(rig.config(), before);
    }
    EXPECT_FALSE(rig.received(25, 1500ms)) << rig.diagnostics();
    EXPECT_NE(rig.request("LIST").out.find("Loop"), std::string::npos) << rig.diagnostics();
    EXPECT_NE(rig.log().find("Error 30 saving the configuration to " + rig.configPath + ", Read-only file system"),
              std::string::npos)
        << rig.log();
    EXPECT_EQ(rig.request("EXIT").out, "OK\n");
    EXPECT_EQ(rig.client->wait(kWait), ExitStatus::code(0));
    EXPECT_EQ(rig.config(), before);
}

// Without -c the per-user file is read over the global one. Changes the
// per-user file cannot take (its directory is read-only) leave the
// administrator's entries where they were: the next change saved writes
// none of them into the per-user file, so an edit of the global file still
// applies to them.
TEST(Config, ARefusedChangeLeavesTheGlobalFilesEntriesInIt)
{
    Options options;
    options.overlays = {"/etc"};
    Sandbox sb(options);
    const std::string global = "[Settings]\nManualHubs=127.0.0.1:9\n[AutoShare]\nAll=1\n";
    sb.writeFile("/etc/qzcl.conf", global);
    const std::string home = "/tmp/home";
    sb.makeDir(home, 0700);
    ASSERT_EQ(sb.makeMountPoint(home).status, ExitStatus::code(0));
    Command command = qzcl({"-l", kLog});
    command.env = {"HOME=" + home};
    auto instance = sb.spawn(command);
    ASSERT_TRUE(sb.waitForFile(kLog, kWait, std::regex("IPC available at /tmp/qzclient")))
        << sb.readFile(kLog).value_or("(no log)");
    ASSERT_TRUE(waitUntil([&] { return sb.exists("/tmp/qzclient_ipc/socket"); }, kWait));
    const RunResult readOnly = sb.makeReadOnly(home);
    ASSERT_EQ(readOnly.status, ExitStatus::code(0)) << readOnly.err;

    const std::string notSaved = "ERROR: Configuration not saved: Read-only file system\n";
    EXPECT_EQ(sb.run(qzcl({"-t", "MANUAL HUB ADD,127.0.0.1:7"})).out, notSaved);
    EXPECT_EQ(sb.run(qzcl({"-t", "AUTO USE CLEAR ALL"})).out, notSaved);
    EXPECT_EQ(sb.run(qzcl({"-t", "CONFIG_WRITE_STRING,/AutoShare/All,0"})).out, notSaved);
    ASSERT_EQ(sb.makeWritable(home).status, ExitStatus::code(0));
    EXPECT_EQ(sb.run(qzcl({"-t", "CONFIG_WRITE_STRING,/General/Note,mine"})).out, "OK\n");
    EXPECT_EQ(sb.readFile(home + "/.qzcl"), "[General]\nNote=mine\n");
    EXPECT_EQ(sb.run(qzcl({"-t", "MANUAL HUB LIST"})).out, "127.0.0.1:9\n\n");
    EXPECT_EQ(sb.run(qzcl({"-t", "CONFIG_READ_STRING,/AutoShare/All"})).out, "1\n");
    EXPECT_EQ(sb.readFile("/etc/qzcl.conf"), global);
}

// A file from the version that stored a NUL in a value: the client starts,
// names the entry in the log and leaves it out, and root's next change is
// saved and read again after a restart.
TEST(Config, AnEntryFromAnOlderVersionThatWouldNotReadBackNoLongerStopsSaves)
{
    Sandbox sb;
    sb.writeFile(kConfig, std::string("[General]\nLanguage=x") + '\0' + "y\n[Settings]\nNote=kept\n");
    auto instance = sb.spawn(qzcl({"-c", kConfig, "-l", kLog}));
    ASSERT_TRUE(sb.waitForFile(kLog, kWait, std::regex("IPC available at /tmp/qzclient")))
        << sb.readFile(kLog).value_or("(no log)");
    // Root's requests go by the socket, which tells who asks; the FIFOs do not.
    ASSERT_TRUE(waitUntil([&] { return sb.exists("/tmp/qzclient_ipc/socket"); }, kWait));
    EXPECT_NE(sb.readFile(kLog).value_or("").find("The configuration entry /General/Language in " + kConfig +
                                                  " would not read back as written and is left out"),
              std::string::npos)
        << sb.readFile(kLog).value_or("");
    EXPECT_EQ(sb.run(qzcl({"-t", "CONFIG_WRITE_STRING,/General/QualifyByName,0"})).out, "OK\n");
    EXPECT_EQ(sb.run(qzcl({"-t", "EXIT"})).out, "OK\n");
    ASSERT_EQ(instance->wait(kWait), ExitStatus::code(0));

    const std::string again = "/tmp/qzcl-again.log";
    auto restarted = sb.spawn(qzcl({"-c", kConfig, "-l", again}));
    ASSERT_TRUE(sb.waitForFile(again, kWait, std::regex("IPC available at /tmp/qzclient")));
    ASSERT_TRUE(waitUntil([&] { return sb.exists("/tmp/qzclient_ipc/socket"); }, kWait));
    EXPECT_EQ(sb.run(qzcl({"-t", "CONFIG_READ_STRING,/General/QualifyByName"})).out, "0\n");
    EXPECT_EQ(sb.run(qzcl({"-t", "CONFIG_READ_STRING,/Settings/Note"})).out, "kept\n");
    EXPECT_EQ(sb.run(qzcl({"-t", "CONFIG_READ_STRING,/General/Language,absent"})).out, "absent\n");
}

// ---- privileges -------------------------------------------------------------------

TEST(Privilege, HookKeysAreWrittenOnlyForRootOrTheInstanceUser)
{
    Sandbox sb;
    auto instance = startInstance(sb);
    const std::string write = "CONFIG_WRITE_STRING,/Events/OnClient.0001.0002,touch /tmp/pwned";
    const std::string denied = "ERROR: Permission denied";

    RunResult nobody = sb.run(qzcl({"-t", write}, kNobody));
    EXPECT_EQ(nobody.out, denied + "\n") << nobody.err;
    EXPECT_EQ(nobody.status, ExitStatus::code(2));
    // The FIFOs cannot tell who wrote: refused even for root.
    EXPECT_EQ(fifoExchange(sb, write), std::optional<std::string>(denied + "\x01"));
    // Spellings that reach the same key are refused too.
    EXPECT_EQ(sb.run(qzcl({"-t", "CONFIG_WRITE_STRING,General/../events/x,y"}, kNobody)).out, denied + "\n");
    EXPECT_EQ(sb.run(qzcl({"-t", "CONFIG_READ_STRING,/General/PresavedPasswords"}, kNobody)).out, denied + "\n");
    EXPECT_EQ(sb.run(qzcl({"-t", "DELETE_CONFIG_ON_EXIT"}, kNobody)).out, denied + "\n");
    EXPECT_EQ(sb.run(qzcl({"-t", "VERSION"}, kNobody)).out, "5.4.9\n");
    EXPECT_EQ(sb.readFile(kConfig).value_or("").find("Events"), std::string::npos);

    RunResult root = sb.run(qzcl({"-t", write}));
    EXPECT_EQ(root.out, "OK\n");
    EXPECT_NE(sb.readFile(kConfig).value_or("").find("OnClient.0001.0002=touch /tmp/pwned"), std::string::npos);
}

// The lookup switches open listeners on every address and are saved for the
// next start; EXIT ends the instance for everyone: another user gets none of
// them, in any form.
TEST(Privilege, LookupSwitchesAndExitAreOnlyForRootOrTheInstanceUser)
{
    Sandbox sb;
    auto instance = startInstance(sb, "[General]\nReverseLookup=0\nSSLReverseLookup=0\nAutoFind=1\n");
    const std::string denied = "ERROR: Permission denied\n";
    for (const char* request : {"REVERSE ON", "SSLREVERSE ON", "REVERSE", "SSLREVERSE", "REVERSE OFF", "SSLREVERSE OFF",
                                "AUTOFIND", "autofind", "EXIT", "CONFIG_WRITE_BOOL,/General/ReverseLookup,1",
                                "CONFIG_WRITE_BOOL,/general/SSLReverseLookup,1", "CONFIG_WRITE_BOOL,/General/AutoFind,0"}) {
        SCOPED_TRACE(request);
        RunResult nobody = sb.run(qzcl({"-t", request}, kNobody));
        EXPECT_EQ(nobody.out, denied) << nobody.err;
        EXPECT_EQ(nobody.status, ExitStatus::code(2));
    }
    EXPECT_TRUE(instance->running());
    EXPECT_EQ(sb.run(qzcl({"-t", "CONFIG_READ_BOOL,/General/ReverseLookup"})).out, "FALSE\n");
    EXPECT_EQ(sb.run(qzcl({"-t", "CONFIG_READ_BOOL,/General/SSLReverseLookup"})).out, "FALSE\n");
    EXPECT_EQ(sb.run(qzcl({"-t", "CONFIG_READ_BOOL,/General/AutoFind"})).out, "TRUE\n");
    EXPECT_EQ(sb.readFile(kLog).value_or("").find("listening on port"), std::string::npos);

    EXPECT_EQ(sb.run(qzcl({"-t", "REVERSE ON"})).out, "OK\n");
    EXPECT_TRUE(sb.waitForFile(kLog, kWait, std::regex("ReverseLookupService listening on port 17600")))
        << sb.readFile(kLog).value_or("");
    EXPECT_EQ(sb.run(qzcl({"-t", "EXIT"})).out, "OK\n");
    EXPECT_EQ(instance->wait(kWait), ExitStatus::code(0));
}

// ---- what stands at the endpoint paths ---------------------------------------------

TEST(Endpoints, PlantedLinksAreNotFollowedAndModesAreExplicit)
{
    Sandbox sb;
    sb.writeFile("/tmp/target", "keep");
    ASSERT_EQ(symlink(("/proc/" + std::to_string(sb.holderPid()) + "/root/tmp/target").c_str(),
                      ("/proc/" + std::to_string(sb.holderPid()) + "/root/tmp/qzclient_response").c_str()),
              0);
    auto instance = startInstance(sb);
    EXPECT_EQ(fifoExchange(sb, "VERSION"), std::optional<std::string>("5.4.9\x01"));
    EXPECT_EQ(sb.readFile("/tmp/target"), std::optional<std::string>("keep"));

    const std::string root = "/proc/" + std::to_string(sb.holderPid()) + "/root";
    struct stat st {};
    ASSERT_EQ(lstat((root + "/tmp/qzclient_response").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    ASSERT_EQ(lstat((root + "/tmp/qzclient").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    ASSERT_EQ(lstat((root + "/tmp/qzclient_ipc").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(lstat((root + "/tmp/qzclient_ipc/socket").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST(Endpoints, ADirectoryOfAnotherUserIsReplacedAndItsSocketNotUsed)
{
    Sandbox sb;
    const std::string root = "/proc/" + std::to_string(sb.holderPid()) + "/root";
    sb.makeDir("/tmp/qzclient_ipc", 0777);
    ASSERT_EQ(chown((root + "/tmp/qzclient_ipc").c_str(), kNobody, kNobody), 0);
    auto instance = startInstance(sb);
    struct stat st {};
    ASSERT_EQ(lstat((root + "/tmp/qzclient_ipc").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(sb.run(qzcl({"-t", "VERSION"})).out, "5.4.9\n");
}

// ---- load and shut-down ---------------------------------------------------------------

TEST(Load, ConcurrentSocketRequestsAreAllAnswered)
{
    Sandbox sb;
    auto instance = startInstance(sb);
    std::vector<std::future<std::optional<std::string>>> replies;
    for (int i = 0; i < 50; ++i)
        replies.push_back(std::async(std::launch::async, [&sb, i] {
            return socketExchange(sb, "CONFIG_READ_STRING,/None/Key," + std::to_string(i) + "\x04", 10s);
        }));
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(replies[i].get(), std::optional<std::string>(std::to_string(i)));
    EXPECT_TRUE(instance->running());
}

TEST(Load, ARequestBeyondRootsHandlersIsServedAsSoonAsOneOfThemEnds)
{
    Sandbox sb;
    auto instance = startInstance(sb);
    // Root's idle connections hold every handler of root; each would end by
    // itself only after the 5 s a request may take.
    const std::string path = socketPath(sb);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    std::vector<UniqueFd> idle;
    for (int i = 0; i < 16; ++i) {
        UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        idle.push_back(std::move(fd));
    }
    // Accepted in order: this one only after all of them.
    auto waiting = std::async(std::launch::async, [&sb] { return socketExchange(sb, "VERSION\x04", 20s); });
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "served while every handler was held";
    const auto start = std::chrono::steady_clock::now();
    idle.front().reset();
    EXPECT_EQ(waiting.get(), std::optional<std::string>("5.4.9"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, scaledTimeout(2s));
}

TEST(Load, SigtermWhileARequestWaitsEndsTheInstanceSoon)
{
    Sandbox sb;
    auto instance = startInstance(sb);
    // Nothing answers a reverse-client list, so its request waits for its result.
    auto reply = std::async(std::launch::async, [&sb] { return socketExchange(sb, "LIST REVERSE,SERIAL1\x04"); });
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(instance->signal(SIGTERM));
    EXPECT_EQ(instance->wait(kWait), ExitStatus::code(0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, scaledTimeout(2s));
    EXPECT_EQ(reply.get(), std::optional<std::string>("FAILED"));
}

// ---- a local user without root ---------------------------------------------------------

namespace {

std::string hostPath(Sandbox& sb, const std::string& path)
{
    return "/proc/" + std::to_string(sb.holderPid()) + "/root" + path;
}

// A shared directory without the sticky bit, where the kernel's protection of
// links and files in sticky directories does not apply: what a user plants
// there is met as on a machine where that protection is off.
void makeTmpUnprotected(Sandbox& sb)
{
    ASSERT_EQ(chmod(hostPath(sb, "/tmp").c_str(), 0777), 0);
}

RunResult asNobody(Sandbox& sb, const std::string& script)
{
    Command command({"/bin/sh", "-c", script});
    command.uid = kNobody;
    return sb.run(command, 10s);
}

struct FileId {
    dev_t dev;
    ino_t ino;
};

std::optional<FileId> fileId(Sandbox& sb, const std::string& path)
{
    struct stat st {};
    if (lstat(hostPath(sb, path).c_str(), &st) != 0)
        return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

std::optional<uid_t> ownerOf(Sandbox& sb, const std::string& path)
{
    struct stat st {};
    if (lstat(hostPath(sb, path).c_str(), &st) != 0)
        return std::nullopt;
    return st.st_uid;
}

// A process of the unprivileged user in one directory of the sandbox, running
// `work` there: `work` writes 'y' to the descriptor it is given once what it
// does stands (anything else, or nothing within 10 s, is a failure) and never
// returns. Ended by pid when the object goes.
class NobodyChild {
public:
    template <typename Work>
    NobodyChild(Sandbox& sb, const std::string& dir, Work work)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        const std::string where = hostPath(sb, dir);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // Only async-signal-safe calls from here: the test has threads.
            if (chdir(where.c_str()) != 0 || setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 ||
                setuid(kNobody) != 0)
                _exit(1);
            work(ready[1]);
            _exit(1);
        }
        close(ready[1]);
        char c = 0;
        struct pollfd pfd = {ready[0], POLLIN, 0};
        if (pid_ > 0 && poll(&pfd, 1, static_cast<int>(scaledTimeout(10s).count())) > 0 && read(ready[0], &c, 1) == 1)
            ok_ = c == 'y';
        close(ready[0]);
    }
    ~NobodyChild()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    NobodyChild(const NobodyChild&) = delete;
    NobodyChild& operator=(const NobodyChild&) = delete;

    bool ok() const { return ok_; }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

// Either listens on "socket" in the child's directory, or opens `connections`
// connections to it and holds them.
auto unixSockets(int connections)
{
    return [connections](int ready) {
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, "socket", 7);
        int made = 0;
        if (connections == 0) {
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 8) == 0)
                made = 1;
        } else {
            // Bounded: at most 400 tries 10 ms apart for the lot.
            for (int tries = 0; made < connections && tries < 400;) {
                int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
                if (fd < 0)
                    break;
                if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                    ++made;
                    continue;
                }
                close(fd);
                ++tries;
                struct timespec pause = {0, 10 * 1000000L};
                nanosleep(&pause, nullptr);
            }
        }
        char c = static_cast<char>(made > 0 ? 'y' : 'n');
        if (write(ready, &c, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    };
}

using MakeNode = int (*)(const char* path);
int makeFifo(const char* path) { return mkfifo(path, 0666); }
int makeDir(const char* path) { return mkdir(path, 0777); }
int makeLink(const char* path) { return symlink(".", path); }

// Re-makes one endpoint path as fast as it can, so that it gets there the
// instant the path is free. Bounded in time.
auto endpointSquatter(const char* path, MakeNode make)
{
    const long long limitNs = static_cast<long long>(scaledTimeout(90s).count()) * 1000000LL;
    return [limitNs, path, make](int ready) {
        struct timespec start {}, now {};
        clock_gettime(CLOCK_MONOTONIC, &start);
        bool told = false;
        for (unsigned long round = 0;; ++round) {
            make(path);
            if (!told) {
                char c = 'y';
                told = write(ready, &c, 1) == 1;
            }
            if (round % 1024 == 0) {
                clock_gettime(CLOCK_MONOTONIC, &now);
                if ((now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec) > limitNs)
                    _exit(0);
            }
        }
    };
}

// What stands in /tmp beside the endpoints: nothing of a squat or of the
// instance's private directories is left there.
std::string leftBeside(Sandbox& sb)
{
    std::string left;
    std::istringstream names(sb.run(Command({"/bin/ls", "-a", "/tmp"})).out);
    for (std::string name; std::getline(names, name);)
        if (name.rfind("qzclient", 0) == 0 && name != "qzclient" && name != "qzclient_response" &&
            name != "qzclient_ipc")
            left += name + " ";
    return left;
}

} // namespace

TEST(LocalUser, LinksAtTheFifoPathsAreFollowedNeitherByTheClientNorByTheStartUpProbe)
{
    Sandbox sb;
    makeTmpUnprotected(sb);
    sb.writeFile("/tmp/victim", "keep");
    ASSERT_EQ(asNobody(sb, "ln -s /tmp/victim /tmp/qzclient && ln -s /tmp/victim /tmp/qzclient_response").status,
              ExitStatus::code(0));

    RunResult control = sb.run(qzcl({"-t", "VERSION"}));
    EXPECT_EQ(control.status, ExitStatus::code(2));
    EXPECT_NE(control.out.find("not a FIFO of root or of this user"), std::string::npos) << control.out;
    EXPECT_EQ(sb.readFile("/tmp/victim"), std::optional<std::string>("keep"));

    // The probe of a start refuses them too; the instance moves them aside.
    // Its configuration is not in /tmp, which other users may write now.
    auto instance = startInstance(sb, "", "/run/qzcl.ini");
    EXPECT_EQ(sb.readFile("/tmp/victim"), std::optional<std::string>("keep"));
    EXPECT_EQ(fifoExchange(sb, "VERSION"), std::optional<std::string>("5.4.9\x01"));
    EXPECT_EQ(sb.readFile("/tmp/victim"), std::optional<std::string>("keep"));
}

TEST(LocalUser, SquattedFifosGetNoRequestAndAreReplacedByTheInstance)
{
    Sandbox sb;
    FifoResponder squatter(sb);
    for (const char* path : {"/tmp/qzclient", "/tmp/qzclient_response"})
        ASSERT_EQ(chown(hostPath(sb, path).c_str(), kNobody, kNobody), 0);
    auto heard = std::async(std::launch::async, [&squatter] { return squatter.serve("TRUE", 3s); });

    auto instance = startInstance(sb);
    EXPECT_FALSE(heard.get().value_or("").size()) << "the probe talked to the squatter";
    EXPECT_EQ(ownerOf(sb, "/tmp/qzclient"), std::optional<uid_t>(0));
    EXPECT_EQ(ownerOf(sb, "/tmp/qzclient_response"), std::optional<uid_t>(0));
    // What stood there is gone, and so is the instance's private directory.
    EXPECT_EQ(leftBeside(sb), "");
    EXPECT_EQ(fifoExchange(sb, "VERSION"), std::optional<std::string>("5.4.9\x01"));
}

// However fast another user re-makes the endpoints, every start ends with
// the instance's own working FIFOs and socket. A directory at a FIFO path or
// a link at the socket directory cannot be renamed over, so the instance must
// never leave a path free between taking the squat away and putting its own.
struct SquatCase {
    const char* name;
    MakeNode fifo;
    MakeNode socketDir;
};

void PrintTo(const SquatCase& c, std::ostream* os) { *os << c.name; }

class RemadeEndpoints : public testing::TestWithParam<SquatCase> {};

TEST_P(RemadeEndpoints, NeverKeepTheInstanceFromStarting)
{
    const SquatCase& c = GetParam();
    Sandbox sb;
    sb.writeFile(kConfig, "");
    // One process a path, so each path is re-made within moments of its
    // being free.
    NobodyChild request(sb, "/tmp", endpointSquatter("qzclient", c.fifo));
    NobodyChild response(sb, "/tmp", endpointSquatter("qzclient_response", c.fifo));
    NobodyChild socketDir(sb, "/tmp", endpointSquatter("qzclient_ipc", c.socketDir));
    ASSERT_TRUE(request.ok() && response.ok() && socketDir.ok());
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const std::string log = "/tmp/qzcl-" + std::to_string(round) + ".log";
        auto instance = sb.spawn(qzcl({"-c", kConfig, "-l", log}));
        EXPECT_TRUE(sb.waitForFile(log, kWait, std::regex("IPC available at /tmp/qzclient")))
            << sb.readFile(log).value_or("(no log)");
        EXPECT_EQ(ownerOf(sb, "/tmp/qzclient"), std::optional<uid_t>(0));
        EXPECT_EQ(ownerOf(sb, "/tmp/qzclient_response"), std::optional<uid_t>(0));
        EXPECT_EQ(fifoExchange(sb, "VERSION"), std::optional<std::string>("5.4.9\x01"));
        // The socket comes up on its own thread after the FIFOs.
        EXPECT_TRUE(waitUntil([&] { return sb.exists("/tmp/qzclient_ipc/socket"); }, kWait));
        EXPECT_EQ(socketExchange(sb, "VERSION\x04"), std::optional<std::string>("5.4.9"));
        EXPECT_EQ(ownerOf(sb, "/tmp/qzclient_ipc"), std::optional<uid_t>(0));
        EXPECT_EQ(sb.run(qzcl({"-t", "LIST"})).status, ExitStatus::code(0));
        EXPECT_EQ(sb.readFile(log).value_or("").find("refuses"), std::string::npos) << sb.readFile(log).value_or("");
        instance->signal(SIGTERM);
        EXPECT_EQ(instance->wait(kWait), ExitStatus::code(0));
    }
    EXPECT_EQ(leftBeside(sb), "");
}

INSTANTIATE_TEST_SUITE_P(LocalUser, RemadeEndpoints,
                         testing::Values(SquatCase{"FifosAndADirectory", makeFifo, makeDir},
                                         SquatCase{"DirectoriesAndALink", makeDir, makeLink}),
                         [](const testing::TestParamInfo<SquatCase>& info) { return info.param.name; });

// The squat is removed as another user left it: links inside it are not
// followed.
TEST(LocalUser, SquattedSocketDirectoryIsReplacedAndRemovedWithoutFollowingItsLinks)
{
    Sandbox sb;
    sb.makeDir("/run/rootdata", 0755);
    sb.writeFile("/run/rootdata/keep", "keep");
    sb.makeDir("/tmp/qzclient_ipc", 0777);
    ASSERT_EQ(chown(hostPath(sb, "/tmp/qzclient_ipc").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(asNobody(sb, "touch /tmp/qzclient_ipc/keep && mkdir -p /tmp/qzclient_ipc/a/b && "
                           "ln -s /run/rootdata /tmp/qzclient_ipc/a/b/link && ln -s /run/rootdata/keep /tmp/qzclient_ipc/file")
                  .status,
              ExitStatus::code(0));

    auto instance = startInstance(sb);
    EXPECT_EQ(ownerOf(sb, "/tmp/qzclient_ipc"), std::optional<uid_t>(0));
    EXPECT_EQ(socketExchange(sb, "VERSION\x04"), std::optional<std::string>("5.4.9"));
    EXPECT_EQ(leftBeside(sb), "");
    EXPECT_EQ(sb.readFile("/run/rootdata/keep"), std::optional<std::string>("keep"));
}

// Where renameat2's flags are refused (NFS, CIFS, a system-call filter; each
// answers with its own error), the endpoints are still made and another
// user's squat is still replaced.
struct RefusedFlagsCase {
    const char* name;
    int refusal;   // what the system call answers
    int reported;  // or what the C library hands on (glibc turns ENOSYS into EINVAL where renameat exists)
};

void PrintTo(const RefusedFlagsCase& c, std::ostream* os) { *os << c.name; }

class RefusedRenameFlags : public testing::TestWithParam<RefusedFlagsCase> {};

TEST_P(RefusedRenameFlags, LeaveTheInstanceItsEndpoints)
{
    const RefusedFlagsCase& c = GetParam();
    Sandbox sb;
    sb.writeFile(kConfig, "");
    ASSERT_EQ(asNobody(sb, "mkfifo -m 666 /tmp/qzclient /tmp/qzclient_response && mkdir -m 777 /tmp/qzclient_ipc && "
                           "touch /tmp/qzclient_ipc/keep")
                  .status,
              ExitStatus::code(0));
    Command command({kRefuseRenameFlags, std::to_string(c.refusal), kQzcl, "-c", kConfig, "-l", kLog});
    auto instance = sb.spawn(command);
    ASSERT_TRUE(sb.waitForFile(kLog, kWait, std::regex("IPC available at /tmp/qzclient")))
        << sb.readFile(kLog).value_or("(no log)") << instance->output(Stream::Err);
    EXPECT_EQ(sb.run(qzcl({"-t", "VERSION"})).out, "5.4.9\n");
    EXPECT_EQ(fifoExchange(sb, "VERSION"), std::optional<std::string>("5.4.9\x01"));
    EXPECT_EQ(socketExchange(sb, "VERSION\x04"), std::optional<std::string>("5.4.9"));
    for (const char* path : {"/tmp/qzclient", "/tmp/qzclient_response", "/tmp/qzclient_ipc"})
        EXPECT_EQ(ownerOf(sb, path), std::optional<uid_t>(0)) << path;
    EXPECT_EQ(leftBeside(sb), "");
    const std::string log = sb.readFile(kLog).value_or("");
    const std::string refused = "IPC Server cannot rename into /tmp/qzclient with flags, error (" +
                                std::to_string(c.refusal) + "|" + std::to_string(c.reported) + ") ";
    EXPECT_TRUE(std::regex_search(log, std::regex(refused))) << log;
    EXPECT_NE(log.find("IPC Server replaced /tmp/qzclient: it was not a FIFO of this user"), std::string::npos) << log;
    EXPECT_NE(log.find("IPC Server replaced /tmp/qzclient_ipc: it was not a directory of this user"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("refuses"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(LocalUser, RefusedRenameFlags,
                         testing::Values(RefusedFlagsCase{"EINVAL", EINVAL, EINVAL},
                                         RefusedFlagsCase{"ENOSYS", ENOSYS, EINVAL},
                                         RefusedFlagsCase{"EPERM", EPERM, EPERM}),
                         [](const testing::TestParamInfo<RefusedFlagsCase>& info) { return info.param.name; });

TEST(LocalUser, APasswordDoesNotFallBackToTheFifosWhenAnotherUserHoldsTheSocket)
{
    Sandbox sb;
    FifoResponder fifos(sb);  // root's FIFOs, readable by anyone
    sb.makeDir("/tmp/qzclient_ipc", 0777);
    ASSERT_EQ(chown(hostPath(sb, "/tmp/qzclient_ipc").c_str(), kNobody, kNobody), 0);
    NobodyChild listener(sb, "/tmp/qzclient_ipc", unixSockets(0));
    ASSERT_TRUE(listener.ok());

    auto heard = std::async(std::launch::async, [&fifos] { return fifos.serve("OK", 3s); });
    RunResult use = sb.run(qzcl({"-t", "USE,1,TopSecret2"}));
    EXPECT_EQ(use.status, ExitStatus::code(2));
    EXPECT_NE(use.out.find("refuses to send a password"), std::string::npos) << use.out;
    EXPECT_EQ(heard.get().value_or(""), "");

    // A request without a password still reaches the FIFOs.
    heard = std::async(std::launch::async, [&fifos] { return fifos.serve("5.4.9", 5s); });
    EXPECT_EQ(sb.run(qzcl({"-t", "VERSION"})).out, "5.4.9\n");
    EXPECT_EQ(heard.get().value_or(""), "VERSION");
}

TEST(LocalUser, IdleConnectionsOfOneUserDoNotHoldBackRoot)
{
    Sandbox sb;
    auto instance = startInstance(sb);
    NobodyChild idle(sb, "/tmp/qzclient_ipc", unixSockets(100));
    ASSERT_TRUE(idle.ok());
    const auto start = std::chrono::steady_clock::now();
    RunResult version = sb.run(qzcl({"-t", "VERSION"}));
    EXPECT_EQ(version.out, "5.4.9\n") << version.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, scaledTimeout(2s));
    // Another user keeps a share of its own.
    EXPECT_EQ(sb.run(qzcl({"-t", "VERSION"}, kNobody - 1)).out, "5.4.9\n");
}

TEST(LocalUser, TextsWithoutAUtf8FormNeverStopTheConfigurationFromBeingSaved)
{
    Sandbox sb;
    auto instance = startInstance(sb);
    EXPECT_EQ(sb.run(qzcl({"-t", "CONFIG_WRITE_STRING,/Junk/x,\xF4\x90\x80\x80"})).out, "OK\n");
    EXPECT_EQ(sb.run(qzcl({"-t", "CONFIG_WRITE_STRING,/General/Language,after"}, kNobody)).out, "OK\n");
    const std::string file = sb.readFile(kConfig).value_or("");
    EXPECT_NE(file.find("x=\xEF\xBF\xBD"), std::string::npos) << file;
    EXPECT_NE(file.find("Language=after"), std::string::npos) << file;
}

TEST(LocalUser, ConfigurationWritesOfOtherUsersAreBounded)
{
    Sandbox sb;
    // A file just under its bound: one more unprivileged entry does not fit.
    auto instance = startInstance(sb, "[Filler]\nData=" + std::string(1024 * 1024 - 100, 'f') + "\n");
    const std::string small = "CONFIG_WRITE_STRING,/General/Language," + std::string(200, 'v');
    RunResult full = sb.run(qzcl({"-t", small}, kNobody));
    EXPECT_EQ(full.out, "ERROR: Configuration file full\n");
    EXPECT_EQ(full.status, ExitStatus::code(2));
    EXPECT_EQ(sb.run(qzcl({"-t", small})).out, "OK\n") << "root is not bounded";

    ASSERT_EQ(sb.run(qzcl({"-t", "CONFIG_WRITE_STRING,/Filler/Data,"})).out, "OK\n");
    const std::string prefix = "CONFIG_WRITE_STRING,/General/QualifyNicknameBySerial,";
    EXPECT_EQ(sb.run(qzcl({"-t", prefix + std::string(4000, 'v')}, kNobody)).out, "OK\n");
    EXPECT_EQ(sb.run(qzcl({"-t", prefix + std::string(4100, 'v')}, kNobody)).out, "ERROR: Value too long\n");
    EXPECT_EQ(sb.run(qzcl({"-t", "CONFIG_WRITE_STRING,/General/PresavedPasswords,x"}, kNobody)).out,
              "ERROR: Permission denied\n");
}

// Raw bytes from another user: a NUL or any other control character in a key
// is refused before the privilege check, so the check and the file never see
// two spellings of one key.
TEST(LocalUser, AKeyWithAControlCharacterIsRefusedBeforeAnyCheck)
{
    Sandbox sb;
    auto instance = startInstance(sb, "[General]\nPresavedPasswords=lab.6,TopSecret2\n");
    const std::string invalid = "ERROR: Invalid configuration key";
    for (const char* request : {"CONFIG_WRITE_STRING,/Events\\0/onClientAfterBind.1209.0001,id > /tmp/x",
                                "CONFIG_WRITE_BOOL,/General\\0/ReverseLookup,1",
                                "CONFIG_WRITE_STRING,/General\\0/SSLCAFile,/tmp/ca.pem",
                                "CONFIG_READ_STRING,/General\\0/PresavedPasswords",
                                "CONFIG_WRITE_STRING,/General/Language\\033,x"}) {
        SCOPED_TRACE(request);
        const RunResult attack = asNobody(sb, std::string("printf '") + request +
                                                  "\\n' > /tmp/qzclient && cat /tmp/qzclient_response");
        EXPECT_EQ(attack.out, invalid + "\x01") << attack.err;
    }
    // The same for root: no spelling is taken that the file would change.
    EXPECT_EQ(socketExchange(sb, std::string("CONFIG_WRITE_STRING,/Events\0/onClientAfterBind,id\x04", 50)),
              std::optional<std::string>(invalid));
    const std::string file = sb.readFile(kConfig).value_or("");
    EXPECT_EQ(file.find("Events"), std::string::npos) << file;
    EXPECT_EQ(file.find("ReverseLookup"), std::string::npos) << file;
    EXPECT_EQ(file.find("SSLCAFile"), std::string::npos) << file;
    EXPECT_EQ(sb.readFile(kLog).value_or("").find("listening on port"), std::string::npos);
}

// The library writes a line of the file only up to a NUL and loses its line
// end, so after a restart the next group would be read into the value: such a
// value from another user is refused, and root's groups survive the next save
// and a restart.
TEST(LocalUser, AValueWithANulIsRefusedAndRootsGroupsSurviveARestart)
{
    Sandbox sb;
    auto instance = startInstance(sb, "[General]\nLanguage=EN\n[Settings]\nManualHubs=127.0.0.1:1\n");
    for (const char* request : {"CONFIG_WRITE_STRING,/General/Language,x\\0", "MANUAL HUB ADD,h\\0:1"}) {
        SCOPED_TRACE(request);
        const RunResult attack = asNobody(sb, std::string("printf '") + request +
                                                  "\\n' > /tmp/qzclient && cat /tmp/qzclient_response");
        EXPECT_EQ(attack.out, "ERROR: Invalid configuration value\x01") << attack.err;
    }
    EXPECT_EQ(sb.run(qzcl({"-t", "CONFIG_WRITE_STRING,/General/QualifyNicknameBySerial,1"}, kNobody)).out, "OK\n");
    EXPECT_EQ(sb.run(qzcl({"-t", "EXIT"})).out, "OK\n");
    ASSERT_EQ(instance->wait(kWait), ExitStatus::code(0));

    const std::string again = "/tmp/qzcl-again.log";
    auto restarted = sb.spawn(qzcl({"-c", kConfig, "-l", again}));
    ASSERT_TRUE(sb.waitForFile(again, kWait, std::regex("IPC available at /tmp/qzclient")));
    ASSERT_TRUE(waitUntil([&] { return sb.exists("/tmp/qzclient_ipc/socket"); }, kWait));
    EXPECT_EQ(sb.run(qzcl({"-t", "CONFIG_READ_STRING,/Settings/ManualHubs"}, kNobody)).out, "127.0.0.1:1\n");
    EXPECT_EQ(sb.run(qzcl({"-t", "CONFIG_READ_STRING,/General/Language"}, kNobody)).out, "EN\n");
    EXPECT_EQ(sb.run(qzcl({"-t", "CONFIG_READ_STRING,/General/QualifyNicknameBySerial"}, kNobody)).out, "1\n");
}

// Values are stored and returned as written: the instance's environment is
// not read out through them.
// Another user puts a node at the missing path root's -c names, in sticky
// /tmp: root's first change puts a file of root's, 0600, in its place,
// neither opening the node nor following it. The other user can write
// nothing into the file, and nothing it wrote there is kept.
struct PlacedNodeCase {
    const char* name;
    std::string script;
};

void PrintTo(const PlacedNodeCase& c, std::ostream* os) { *os << c.name; }

class PlacedNode : public testing::TestWithParam<PlacedNodeCase> {};

TEST_P(PlacedNode, IsReplacedByRootsOwnFileOfMode0600)
{
    Sandbox sb;
    sb.writeFile("/tmp/victim", "[General]\nKept=1\n", 0644);
    auto instance = sb.spawn(qzcl({"-c", kConfig, "-l", kLog}));
    ASSERT_TRUE(sb.waitForFile(kLog, kWait, std::regex("IPC available at /tmp/qzclient")))
        << sb.readFile(kLog).value_or("(no log)");
    ASSERT_TRUE(waitUntil([&] { return sb.exists("/tmp/qzclient_ipc/socket"); }, kWait));
    const RunResult placed = asNobody(sb, GetParam().script);
    ASSERT_EQ(placed.status, ExitStatus::code(0)) << placed.err;

    EXPECT_EQ(sb.run(qzcl({"-t", "CONFIG_WRITE_STRING,/Settings/Note,mine"})).out, "OK\n");
    struct stat st {};
    ASSERT_EQ(lstat(hostPath(sb, kConfig).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(sb.readFile(kConfig), "[Settings]\nNote=mine\n");
    EXPECT_NE(asNobody(sb, "echo '[Events]' >> " + kConfig).status, ExitStatus::code(0));
    EXPECT_EQ(sb.readFile("/tmp/victim"), "[General]\nKept=1\n");
}

INSTANTIATE_TEST_SUITE_P(
    LocalUser, PlacedNode,
    testing::Values(PlacedNodeCase{"Fifo", "mkfifo -m 666 " + kConfig},
                    PlacedNodeCase{"FileOthersMayWrite",
                                   "umask 0; printf '[Events]\\nonClientAfterBind=id\\n' > " + kConfig},
                    PlacedNodeCase{"LinkToRootsFile", "ln -s /tmp/victim " + kConfig}),
    [](const testing::TestParamInfo<PlacedNodeCase>& info) { return info.param.name; });

TEST(LocalUser, ValuesNeverCarryTheInstancesEnvironment)
{
    Sandbox sb;
    sb.writeFile(kConfig, "[Settings]\nNote=pass=${DB_PASSWORD}\n");
    Command command = qzcl({"-c", kConfig, "-l", kLog});
    command.env = {"DB_PASSWORD=hunter2", "HTTPS_PROXY=http://user:proxypass@proxy:3128"};
    auto instance = sb.spawn(command);
    ASSERT_TRUE(sb.waitForFile(kLog, kWait, std::regex("IPC available at /tmp/qzclient")));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"CONFIG_READ_STRING,/No/Such/Key,$DB_PASSWORD", "$DB_PASSWORD"},
        {"CONFIG_READ_STRING,/No/Such/Key,${HTTPS_PROXY}", "${HTTPS_PROXY}"},
        {"CONFIG_READ_STRING,/Settings/Note", "pass=${DB_PASSWORD}"},
        {"CONFIG_WRITE_STRING,/General/Language,$HTTPS_PROXY", "OK"},
        {"CONFIG_READ_STRING,/General/Language", "$HTTPS_PROXY"},
    };
    for (const auto& [request, reply] : cases) {
        SCOPED_TRACE(request);
        RunResult r = sb.run(qzcl({"-t", request}, kNobody));
        EXPECT_EQ(r.out, reply + "\n") << r.err;
    }
}

// Another user may write only what changes none of whom the instance trusts,
// where it connects or listens, what it runs and what it uses by itself.
TEST(LocalUser, OtherUsersWriteOnlyTheKeysOpenToAll)
{
    Sandbox sb;
    auto instance = startInstance(sb, "[General]\nSSLPort=17601\n[Settings]\nManualHubs=127.0.0.1:17601\n");
    const std::string denied = "ERROR: Permission denied\n";
    for (const char* request :
         {"CONFIG_WRITE_STRING,/General/SSLPort,1", "CONFIG_WRITE_INT,/general/./sslport,1",
          "CONFIG_WRITE_BOOL,/General/SSLPort,0", "CONFIG_WRITE_INT,/General/ReverseLookupPort,22",
          "CONFIG_WRITE_STRING,/Settings/ManualHubs,10.9.9.9:1", "CONFIG_WRITE_STRING,/AutoShare/All,1",
          "CONFIG_WRITE_STRING,/Transport/PingTimeout,1", "CONFIG_WRITE_STRING,/General/AdminMode,1",
          "CONFIG_WRITE_STRING,/Anything/Else,1"}) {
        SCOPED_TRACE(request);
        RunResult r = sb.run(qzcl({"-t", request}, kNobody));
        EXPECT_EQ(r.out, denied) << r.err;
        EXPECT_EQ(r.status, ExitStatus::code(2));
    }
    EXPECT_EQ(sb.run(qzcl({"-t", "CONFIG_WRITE_STRING,/General/Language,DE-DE"}, kNobody)).out, "OK\n");
    const std::string file = sb.readFile(kConfig).value_or("");
    EXPECT_NE(file.find("SSLPort=17601"), std::string::npos) << file;
    EXPECT_NE(file.find("ManualHubs=127.0.0.1:17601\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("Anything"), std::string::npos) << file;
    EXPECT_EQ(sb.run(qzcl({"-t", "CONFIG_WRITE_STRING,/General/SSLPort,17601,443"})).out, "OK\n") << "root may";
}

// A hub text is at most a host name and a port, the list is bounded, and a
// port that is not one gets an error with nothing stored.
TEST(LocalUser, ManualHubAddIsBounded)
{
    Sandbox sb;
    auto instance = startInstance(sb);
    struct Case {
        std::string hub;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {std::string(60000, 'n'), "ERROR: Host name too long"},
        {std::string(254, 'n') + ":7575", "ERROR: Host name too long"},
        {"127.0.0.1:notaport", "ERROR: Invalid port"},
        {"127.0.0.1:70000", "ERROR: Invalid port"},
        {"127.0.0.1:0", "ERROR: Invalid port"},
        {"127.0.0.1:17603", "OK"},
        {"[::1]:17604", "OK"},
        {std::string(253, 'n') + ":7575", "OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hub.substr(0, 40));
        RunResult r = sb.run(qzcl({"-t", "MANUAL HUB ADD," + c.hub}, kNobody));
        EXPECT_EQ(r.out, c.reply + "\n") << r.err;
        EXPECT_EQ(r.status, ExitStatus::code(c.reply == "OK" ? 0 : 2));
    }
    ASSERT_TRUE(waitUntil([&] { return sb.run(qzcl({"-t", "MANUAL HUB LIST"})).out.find(std::string(253, 'n')) !=
                                       std::string::npos; },
                          kWait));
    EXPECT_EQ(sb.run(qzcl({"-t", "MANUAL HUB LIST"})).out,
              "127.0.0.1:17603\n::1:17604\n" + std::string(253, 'n') + ":7575\n\n");

    // A full list takes no more, from anyone; the file stays small.
    for (int i = 3; i < 100; ++i)
        ASSERT_EQ(sb.run(qzcl({"-t", "MANUAL HUB ADD,h" + std::to_string(i) + ":1"}, kNobody)).out, "OK\n");
    ASSERT_TRUE(waitUntil([&] { return sb.run(qzcl({"-t", "MANUAL HUB LIST"})).out.find("h99:1") != std::string::npos; },
                          kWait));
    EXPECT_EQ(sb.run(qzcl({"-t", "MANUAL HUB ADD,one.more:1"}, kNobody)).out, "ERROR: Hub list full\n");
    EXPECT_EQ(sb.run(qzcl({"-t", "MANUAL HUB ADD,one.more:1"})).out, "ERROR: Hub list full\n");
    EXPECT_LT(sb.readFile(kConfig).value_or("").size(), 4096u);
}

// Another user's hub text reaches root's log in the hub's lookup error: the
// record stays one line, so no line of theirs appears there.
TEST(LocalUser, AHubTextOfAnotherUserStartsNoLineOfTheLog)
{
    Sandbox sb;
    auto instance = startInstance(sb);
    // Lower case, as hub names are kept.
    const std::string forged = "2026-01-01 00:00:00 error :forged";
    EXPECT_EQ(sb.run(qzcl({"-t", "MANUAL HUB ADD,evil\n" + forged + ".example"}, kNobody)).out, "OK\n");
    EXPECT_TRUE(waitUntil(
        [&] {
            return sb.readFile(kLog).value_or("").find("failed for evil\\n" + forged + ".example:") !=
                   std::string::npos;
        },
        scaledTimeout(kWait)))
        << sb.readFile(kLog).value_or("");
    std::istringstream log(sb.readFile(kLog).value_or(""));
    for (std::string line; std::getline(log, line);)
        EXPECT_NE(line.rfind(forged, 0), 0u) << line;
}

TEST(LocalUser, TheLogFileIsNeitherALinkNorAFileOfAnotherUserAndIsClearedInPlace)
{
    Sandbox sb;
    sb.makeDir("/tmp/logs", 0777);
    sb.writeFile("/tmp/victim", "keep");
    sb.writeFile(kConfig, "");
    ASSERT_EQ(asNobody(sb, "ln -s /tmp/victim /tmp/logs/link.log && : > /tmp/logs/theirs.log").status,
              ExitStatus::code(0));
    for (const char* log : {"/tmp/logs/link.log", "/tmp/logs/theirs.log"}) {
        SCOPED_TRACE(log);
        auto instance = sb.spawn(qzcl({"-c", kConfig, "-l", log}));
        EXPECT_TRUE(instance->waitForLine("IPC available", kWait, Stream::Err)) << "records go to stderr";
        EXPECT_EQ(sb.readFile("/tmp/victim"), std::optional<std::string>("keep"));
        EXPECT_EQ(sb.readFile("/tmp/logs/theirs.log"), std::optional<std::string>(""));
        instance->signal(SIGTERM);
        EXPECT_EQ(instance->wait(kWait), ExitStatus::code(0));
    }

    const std::string log = "/tmp/logs/qzcl.log";
    auto instance = sb.spawn(qzcl({"-c", kConfig, "-l", log}));
    ASSERT_TRUE(sb.waitForFile(log, kWait, std::regex("IPC available")));
    const auto before = fileId(sb, log);
    EXPECT_EQ(sb.run(qzcl({"-t", "CLEAR LOG"}, kNobody)).out, "OK\n");
    // Emptied first, then the start line written: wait for both.
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string text = sb.readFile(log).value_or("");
            return text.find("IPC available") == std::string::npos &&
                   std::regex_search(text, std::regex("^\\S+ \\S+ INFO  :Log Started\n"));
        },
        kWait))
        << sb.readFile(log).value_or("");
    const auto after = fileId(sb, log);
    ASSERT_TRUE(before && after);
    EXPECT_EQ(before->ino, after->ino) << "cleared in place, not made anew";

    // A link put at the path meanwhile is never written through.
    ASSERT_EQ(asNobody(sb, "ln -sf /tmp/victim " + log).status, ExitStatus::code(0));
    EXPECT_EQ(sb.run(qzcl({"-t", "CLEAR LOG"}, kNobody)).out, "OK\n");
    EXPECT_EQ(sb.run(qzcl({"-t", "VERSION"}, kNobody)).out, "5.4.9\n");
    EXPECT_EQ(sb.readFile("/tmp/victim"), std::optional<std::string>("keep"));
}

TEST(LocalUser, TheRestOfAnOverlongFifoRequestIsDiscarded)
{
    Sandbox sb;
    auto instance = startInstance(sb);
    // One writer: a request over the line limit, then a request of its own;
    // the writer takes the reply to the first.
    const RunResult attack = asNobody(sb, "{ head -c 65534 /dev/zero | tr '\\0' x; "
                                          "printf 'CONFIG_WRITE_STRING,/Junk/glued,yes\\n'; } > /tmp/qzclient && "
                                          "cat /tmp/qzclient_response > /dev/null");
    ASSERT_EQ(attack.status, ExitStatus::code(0)) << attack.err;
    EXPECT_EQ(fifoExchange(sb, "VERSION"), std::optional<std::string>("5.4.9\x01"));
    EXPECT_EQ(socketExchange(sb, "CONFIG_READ_STRING,/Junk/glued,absent\x04"), std::optional<std::string>("absent"));
}
