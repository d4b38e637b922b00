// The sandbox itself, checked with ordinary programs.
#include "FifoResponder.h"
#include "Sandbox.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace sandbox;
using namespace std::chrono_literals;

namespace {

// True when anything exists at the path in the test's own view of the host file system; lstat does
// not follow links, so a dangling link made by the sandbox would still count.
bool hostHas(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Signal 0 only probes the process, and only ESRCH means gone; a zombie or a process the test may
// not signal (EPERM) counts as still there.
bool gone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

} // namespace

TEST(Sandbox, KeepsFilesAndNetworkPrivate)
{
    // The process id keeps the name from meeting a file another run of this test left on the host,
    // so the hostHas checks below test this sandbox only.
    const std::string mark = "qzcl-sandbox-mark-" + std::to_string(::getpid());
    Sandbox a;
    Sandbox b;

    // Written as /var/run but read back as /run: inside, both paths lead to the same private
    // directory.
    RunResult made = a.run({{"sh", "-c", "echo inside > /tmp/" + mark + " && echo 1 > /var/run/" + mark}});
    ASSERT_EQ(made.status, ExitStatus::code(0)) << made.err;
    EXPECT_EQ(a.readFile("/tmp/" + mark), "inside\n");
    EXPECT_EQ(a.readFile("/run/" + mark), "1\n");
    // A second sandbox has its own /tmp, so the first one's file is absent there.
    EXPECT_FALSE(b.exists("/tmp/" + mark));
    EXPECT_FALSE(hostHas("/tmp/" + mark));
    EXPECT_FALSE(hostHas("/run/" + mark));

    RunResult links = a.run({{"ip", "-o", "link", "show"}});
    ASSERT_EQ(links.status, ExitStatus::code(0)) << links.err;
    // regex_match needs the whole output to be this one line, so loopback must be the only
    // interface and must be UP.
    EXPECT_TRUE(std::regex_match(links.out, std::regex(R"(1: lo: <[^>]*\bUP\b[^>]*>[^\n]*\n)"))) << links.out;
    RunResult addresses = a.run({{"ip", "-o", "addr", "show", "dev", "lo"}});
    EXPECT_NE(addresses.out.find("inet 127.0.0.1/8"), std::string::npos) << addresses.out;

    // Writes from the test stay on the private file systems, also through links made inside.
    ASSERT_EQ(a.run({{"ln", "-s", "/etc", "/tmp/etc"}}).status, ExitStatus::code(0));
    // The link points at the host's /etc, so the write must fail rather than reach the host.
    EXPECT_THROW(a.writeFile("/tmp/etc/" + mark, "x"), std::runtime_error);
    EXPECT_THROW(a.writeFile("/etc/" + mark, "x"), std::runtime_error);
    EXPECT_FALSE(hostHas("/etc/" + mark));
    // Unlike /etc, the private /run takes writes from the test.
    a.writeFile("/var/run/" + mark, "2");
    EXPECT_EQ(a.readFile("/run/" + mark), "2");
    EXPECT_FALSE(hostHas("/run/" + mark));
}

// A directory made writable by an overlay shows the host's files; what is
// written there stays inside.
TEST(Sandbox, OverlaidDirectoriesKeepWritesInside)
{
    const std::string mark = "qzcl-sandbox-overlay-" + std::to_string(::getpid());
    Options options;
    options.overlays = {"/etc"};
    Sandbox sb(options);
    sb.writeFile("/etc/" + mark, "x", 0600);
    EXPECT_EQ(sb.run({{"cat", "/etc/" + mark}}).out, "x");
    std::ostringstream host;
    // Read by the test itself, outside the sandbox, so equality shows the overlay exposes the
    // host's own /etc/passwd.
    host << std::ifstream("/etc/passwd").rdbuf();
    EXPECT_EQ(sb.readFile("/etc/passwd"), host.str());
    EXPECT_FALSE(hostHas("/etc/" + mark));
}

struct VhciCase {
    const char* name;
    bool driver;
    bool device;
    bool oldLayout;
    const char* drivers;   // listing of /sys/bus/platform/drivers
    const char* platform;  // listing of /sys/devices/platform
    bool nobodyMayAttach;  // the old-layout files are usable without root
};

void PrintTo(const VhciCase& c, std::ostream* os) { *os << c.name; }

class SandboxVhci : public testing::TestWithParam<VhciCase> {};

// Each flag adds only its own sysfs entries; an unset flag leaves the listings empty.
TEST_P(SandboxVhci, FakesOnlyWhatWasAskedFor)
{
    const VhciCase& c = GetParam();
    Options options;
    options.vhciDriver = c.driver;
    options.vhciDevice = c.device;
    options.vhciOldLayout = c.oldLayout;
    Sandbox sb(options);

    EXPECT_EQ(sb.run({{"ls", "-A", "/sys/bus/platform/drivers"}}).out, c.drivers);
    EXPECT_EQ(sb.run({{"ls", "-A", "/sys/devices/platform"}}).out, c.platform);
    if (c.device) {
        const auto status = sb.readFile("/sys/devices/platform/vhci_hcd.0/status");
        ASSERT_TRUE(status);
        // Compares the header up to and including its first newline.
        EXPECT_EQ(status->substr(0, status->find('\n') + 1), "hub port sta spd dev      sockfd local_busid\n");
        std::vector<std::string> rows;
        std::istringstream lines(status->substr(status->find('\n') + 1));
        for (std::string line; std::getline(lines, line);)
            rows.push_back(line);
        // Thirty ports: rows 0 to 14 are hs, rows 15 to 29 are ss, each idle with the same fields.
        ASSERT_EQ(rows.size(), 30u);
        EXPECT_EQ(rows[0], "hs  0000 004 000 00000000 000000 0-0");
        EXPECT_EQ(rows[14], "hs  0014 004 000 00000000 000000 0-0");
        EXPECT_EQ(rows[15], "ss  0015 004 000 00000000 000000 0-0");
        EXPECT_EQ(rows[29], "ss  0029 004 000 00000000 000000 0-0");
        // As in sysfs: only root writes attach and detach.
        Command probe{{"sh", "-c", "test -w /sys/devices/platform/vhci_hcd.0/attach"}};
        probe.uid = kNobody;
        // test -w exits 1 when nobody lacks write permission.
        EXPECT_EQ(sb.run(probe).status, ExitStatus::code(1));
    }
    // The old layout has no ".0" suffix; nobody may attach only in the OldLayout case.
    const std::string old = "/sys/devices/platform/vhci_hcd/";
    Command usable{{"sh", "-c", "test -w " + old + "attach && test -w " + old + "detach && test -r " + old + "status"}};
    usable.uid = kNobody;
    EXPECT_EQ(sb.run(usable).status, ExitStatus::code(c.nobodyMayAttach ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SandboxVhci,
    testing::Values(VhciCase{"DriverOnly", true, false, false, "vhci_hcd\n", "", false},
                    VhciCase{"Nothing", false, false, false, "", "", false},
                    VhciCase{"Device", true, true, false, "vhci_hcd\n", "vhci_hcd.0\n", false},
                    VhciCase{"OldLayout", true, false, true, "vhci_hcd\n", "vhci_hcd\n", true}),
    [](const testing::TestParamInfo<VhciCase>& info) { return info.param.name; });

TEST(Sandbox, KernelModulesCannotBeLoaded)
{
    Sandbox sb;
    std::vector<std::string> tools = {"modprobe", "insmod"};
    // Bare names go through PATH; absolute paths are tried only where the host has them, so every
    // form a program might use is checked.
    for (const char* path : {"/sbin/modprobe", "/usr/sbin/modprobe", "/sbin/insmod", "/usr/sbin/insmod"})
        if (hostHas(path))
            tools.push_back(path);
    for (const auto& tool : tools) {
        RunResult r = sb.run({{"sh", "-c", tool + " vhci-hcd"}});
        EXPECT_EQ(r.status, ExitStatus::code(1)) << tool;
        // Each tool must fail with exit code 1 and this message instead of touching the kernel.
        EXPECT_NE(r.err.find("kernel modules cannot be loaded in this sandbox"), std::string::npos) << tool << r.err;
    }
}

struct RunCase {
    const char* name;
    Command command;
    std::string input;
    ExitStatus status;
    std::string out;
    std::string err;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class SandboxRun : public testing::TestWithParam<RunCase> {};

TEST_P(SandboxRun, CapturesOutputAndStatus)
{
    const RunCase& c = GetParam();
    Sandbox sb;
    // The case's input is fed on standard input; five seconds bounds each command.
    RunResult r = sb.run(c.command, 5s, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

// Takes the command by value, so the table's literal stays unchanged.
Command asNobody(Command command)
{
    command.uid = kNobody;
    return command;
}

// With no cwd given the command runs in /tmp, matching the default environment case.
Command withEnv(Command command, std::vector<std::string> env, std::string cwd = "/tmp")
{
    command.env = std::move(env);
    command.cwd = std::move(cwd);
    return command;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SandboxRun,
    testing::Values(
        RunCase{"ExitCodeAndBothStreams", {{"sh", "-c", "echo out; echo err >&2; exit 3"}}, "",
                ExitStatus::code(3), "out\n", "err\n"},
        RunCase{"KilledBySignal", {{"sh", "-c", "kill -TERM $$"}}, "", ExitStatus::killedBy(SIGTERM), "", ""},
        RunCase{"StdinThenEnd", {{"cat"}}, std::string("abc\0def", 7), ExitStatus::code(0),
                std::string("abc\0def", 7), ""},
        RunCase{"NobodyWithoutGroups", asNobody({{"sh", "-c", "id -u; id -G"}}), "", ExitStatus::code(0),
                "65534\n65534\n", ""},
        RunCase{"DefaultEnvironment", {{"sh", "-c", "pwd; echo $HOME"}}, "", ExitStatus::code(0), "/tmp\n/tmp\n",
                ""},
        RunCase{"ChosenEnvironment", withEnv({{"sh", "-c", "pwd; echo $HOME $EXTRA"}}, {"HOME=/run", "EXTRA=1"}, "/"),
                "", ExitStatus::code(0), "/\n/run 1\n", ""}),
    [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// Both a PATH lookup and an absolute path that do not resolve must throw at spawn, not show up
// later as an exit status.
TEST(Sandbox, UnknownProgramIsReportedAtSpawn)
{
    Sandbox sb;
    EXPECT_THROW(sb.spawn({{"no-such-program-here"}}), std::runtime_error);
    EXPECT_THROW(sb.spawn({{"/tmp/no-such-program"}}), std::runtime_error);
}

#if defined(__SANITIZE_THREAD__)
// The text each sanitizer prints for the fault program; nullptr marks a build without one, and the
// test is skipped.
constexpr const char* kSanitizerReport = "WARNING: ThreadSanitizer: data race";
#elif defined(__SANITIZE_ADDRESS__)
constexpr const char* kSanitizerReport = "ERROR: AddressSanitizer: heap-buffer-overflow";
#else
constexpr const char* kSanitizerReport = nullptr;
#endif

// A free function because EXPECT_NONFATAL_FAILURE cannot use the test's local variables; has_value
// only checks the program ended within 30s, and the expected failure comes from the sandbox
// reporting the sanitizer output.
void runFaultAs(uid_t uid)
{
    Sandbox sb;
    Command fault({SANITIZER_FAULT_BINARY});
    fault.uid = uid;
    EXPECT_TRUE(sb.run(fault, 30s).status.has_value());
}

// A report a program leaves, whoever runs it, fails the test and is in its
// output, also when nothing reads the program's standard error.
TEST(Sandbox, SanitizerReportOfAProgramFailsTheTestAndIsShown)
{
    if (kSanitizerReport == nullptr)
        GTEST_SKIP() << "this build has no sanitizer";
    // Exactly one nonfatal failure containing the report must arise, both as root and as nobody.
    EXPECT_NONFATAL_FAILURE(runFaultAs(0), kSanitizerReport);
    EXPECT_NONFATAL_FAILURE(runFaultAs(kNobody), kSanitizerReport);
}

TEST(Sandbox, SignalsReachTheProgramItself)
{
    Sandbox sb;
    // The short sleeps let the shell run its trap soon after TERM, since it waits for the
    // foreground command first; "ready" shows the trap is set.
    auto p = sb.spawn({{"sh", "-c", "trap 'echo got; exit 7' TERM; echo ready; while :; do sleep 0.05; done"}});
    ASSERT_TRUE(p->waitForLine("ready", 5s));
    EXPECT_TRUE(sb.isInside(p->pid()));
    EXPECT_FALSE(sb.isInside(::getpid()));
    ASSERT_TRUE(p->signal(SIGTERM));
    EXPECT_EQ(p->wait(5s), ExitStatus::code(7));
    EXPECT_TRUE(p->waitForLine("got", 1s));
    // Once the process has ended and been waited for, signal reports false.
    EXPECT_FALSE(p->signal(SIGTERM));
}

TEST(Sandbox, StdinAndLinesWhileRunning)
{
    Sandbox sb;
    auto p = sb.spawn({{"cat"}});
    // Nothing written yet, so no line can match within 50ms.
    EXPECT_FALSE(p->waitForLine("first", 50ms));
    ASSERT_TRUE(p->writeStdin("first line\nsecond"));
    // Returns the whole matching line, not just the matched part.
    EXPECT_EQ(p->waitForLine(std::regex("^first"), 5s), "first line");
    EXPECT_FALSE(p->waitForLine("second", 50ms)) << "an unterminated line is not complete yet";
    p->closeStdin();
    EXPECT_EQ(p->wait(5s), ExitStatus::code(0));
    // After end of input the unterminated tail counts as a final line.
    EXPECT_EQ(p->waitForLine("second", 1s), "second");
}

TEST(Sandbox, RunKillsWhatOutlivesItsTimeOut)
{
    Sandbox sb;
    const auto start = std::chrono::steady_clock::now();
    RunResult r = sb.run({{"sleep", "30"}}, 200ms);
    // An empty status means the timeout killed the command instead of it exiting.
    EXPECT_FALSE(r.status);
    EXPECT_LT(std::chrono::steady_clock::now() - start, scaledTimeout(3s));
}

TEST(Sandbox, AdoptsWhatForkedAway)
{
    Sandbox sb;
    // The background sleep is redirected away from the run's streams, so run can return while it
    // lives on; $! records its process id.
    RunResult r = sb.run({{"sh", "-c", "sleep 30 </dev/null >/dev/null 2>&1 & echo $! > /run/orphan.pid"}});
    ASSERT_EQ(r.status, ExitStatus::code(0)) << r.err;
    const auto text = sb.readFile("/run/orphan.pid");
    ASSERT_TRUE(text);
    auto orphan = sb.adopt(std::stoi(*text));
    EXPECT_TRUE(sb.isInside(orphan->pid()));
    EXPECT_TRUE(orphan->running());
    ASSERT_TRUE(orphan->signal(SIGTERM));
    EXPECT_EQ(orphan->wait(5s), ExitStatus::killedBy(SIGTERM));

    // pid 1, the test's parent and the sandbox's holder are all refused: adopt only takes
    // processes the sandbox may own.
    EXPECT_THROW(sb.adopt(1), std::runtime_error);
    EXPECT_THROW(sb.adopt(::getppid()), std::runtime_error);
    EXPECT_THROW(sb.adopt(sb.holderPid()), std::runtime_error);
}

TEST(Sandbox, EndsEverythingItStarted)
{
    std::shared_ptr<SandboxProcess> spawned;
    pid_t stray = 0;
    pid_t holder = 0;
    {
        Sandbox sb;
        holder = sb.holderPid();
        spawned = sb.spawn({{"sleep", "30"}});
        RunResult r = sb.run({{"sh", "-c", "sleep 30 </dev/null >/dev/null 2>&1 & echo $!"}});
        ASSERT_EQ(r.status, ExitStatus::code(0));
        stray = std::stoi(r.out);
        ASSERT_TRUE(sb.isInside(stray));
    }
    // A 0ms wait suffices: the destructor already ended the process with SIGKILL.
    EXPECT_EQ(spawned->wait(0ms), ExitStatus::killedBy(SIGKILL));
    EXPECT_TRUE(gone(stray));
    EXPECT_TRUE(gone(holder));
}

TEST(Sandbox, SystemLogListenerHearsEveryUser)
{
    Options options;
    options.syslog = true;
    Sandbox sb(options);
    ASSERT_EQ(sb.run({{"logger", "-p", "user.alert", "-t", "probe", "from root"}}).status, ExitStatus::code(0));
    ASSERT_EQ(sb.run(asNobody({{"logger", "-p", "user.info", "-t", "probe", "from nobody"}})).status,
              ExitStatus::code(0));
    const auto root = sb.syslog().waitFor("probe: from root", 5s);
    const auto nobody = sb.syslog().waitFor("probe: from nobody", 5s);
    ASSERT_TRUE(root);
    ASSERT_TRUE(nobody);
    // Syslog severities: user.alert is 1 and user.info is 6, which shows the level survives for
    // both root and nobody.
    EXPECT_EQ(SyslogListener::severity(*root), 1);
    EXPECT_EQ(SyslogListener::severity(*nobody), 6);

    Sandbox quiet;
    EXPECT_FALSE(quiet.exists("/dev/log"));
    // Without the syslog option there is no /dev/log, and asking for the listener is a logic
    // error.
    EXPECT_THROW(quiet.syslog(), std::logic_error);
}

TEST(FifoResponder, AnswersEachRequestWithItsReply)
{
    Sandbox sb;
    FifoResponder responder(sb);
    EXPECT_FALSE(responder.requestPending());

    // The client writes its request to the /tmp/qzclient FIFO, then reads the reply from
    // /tmp/qzclient_response.
    const std::string client = "printf '%s' \"$1\" > /tmp/qzclient && cat /tmp/qzclient_response";
    struct Exchange {
        std::string request;
        std::string reply;
    };
    for (const Exchange& e : {Exchange{"VERSION", "5.4.9"}, Exchange{"LIST", "line one\nline two"},
                              Exchange{"EXIT", ""}}) {
        // "client" becomes $0, so the request lands in $1.
        auto p = sb.spawn({{"sh", "-c", client, "client", e.request}});
        ASSERT_TRUE(waitUntil([&] { return responder.requestPending(); }, 5s)) << e.request;
        EXPECT_EQ(responder.serve(e.reply, 5s), e.request);
        EXPECT_EQ(p->wait(5s), ExitStatus::code(0));
        p->waitForOutputEnd(1s);
        // The responder ends each reply with '\x01', even an empty one as for EXIT.
        EXPECT_EQ(p->output(), e.reply + '\x01');
    }

    // A client that never reads its reply.
    auto mute = sb.spawn({{"sh", "-c", "printf X > /tmp/qzclient"}});
    // The mute client's request is read, but its reply goes unread within 300ms, so serve fails.
    EXPECT_FALSE(responder.serve("unread", 300ms));
    // With no request pending, serve fails once its 100ms have passed.
    EXPECT_FALSE(responder.serve("none", 100ms)) << "no request came";
}
