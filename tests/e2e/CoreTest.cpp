// The application core as a user meets it: the real qzcl binary in a sandbox.
#include "E2ePaths.h"
#include "FifoResponder.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace e2e;
using namespace sandbox;
using namespace std::chrono_literals;

namespace {

// Runs the real client binary in a fresh sandbox for each test and checks what a user sees. This
// covers the usage text and exit codes, the start-up records in a log file or the system log,
// shutdown on SIGTERM, daemon detachment, refused start-ups, the ownership rules for configuration
// files, and control mode against a FifoResponder that plays the running instance. Most groups are
// value-parameterised: a case struct holds the inputs and the expected output, and PrintTo plus
// the name lambda give each case a readable name. startLogged is the usual way to start an
// interactive client, because later checks read what it logged.
constexpr auto kWait = 5s;
// Where a daemon writes its pid. Tests use the file's absence to show that no daemon was left
// behind.
const std::string kPidFile = "/var/run/qzcl.pid";
// Target of -r in the refusal cases.
const std::string kRedirect = "/tmp/output.txt";
// Control mode prints this, with status 2, when no instance's FIFOs exist.
const std::string kNotRunning =
    "An existing client is not running. Start the client first so it can be connected to";

// Puts the binary in front, so cases list only their arguments.
Command qzcl(std::vector<std::string> args)
{
    args.insert(args.begin(), kQzcl);
    return Command(std::move(args));
}

// Runs the command as the unprivileged user kNobody, for the checks that depend on not being root.
Command asNobody(Command command)
{
    command.uid = kNobody;
    return command;
}

// A trailing line end adds no empty last element, and empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// A file-log line: local date, blank, local time, blank, tag, then the text directly.
std::regex logLine(const std::string& tag, const std::string& text)
{
    // The pattern must match the whole line, so text has to cover everything after the tag. Both
    // tag and text are inserted as regex syntax, not as literal text.
    return std::regex(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )" + tag + text + "$");
}

// Index of the first line matching, or -1.
int findLine(const std::vector<std::string>& all, const std::regex& pattern)
{
    for (size_t i = 0; i < all.size(); ++i)
        if (std::regex_match(all[i], pattern))
            return static_cast<int>(i);
    return -1;
}

// group -> key -> value of an ini text.
std::map<std::string, std::map<std::string, std::string>> parseIni(const std::string& text)
{
    std::map<std::string, std::map<std::string, std::string>> groups;
    std::string group;
    for (const auto& line : lines(text)) {
        // A line counts as a header only when it is bracketed from end to end. Keys before any
        // header go under the empty group name, and a header with no keys still creates an empty
        // group.
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            group = line.substr(1, line.size() - 2);
            groups[group];
        } else if (line.find('=') != std::string::npos) {
            // Splits at the first '=', so a value may contain '='. A repeated key keeps its last
            // value, and lines with neither brackets nor '=' are ignored.
            groups[group][line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        }
    }
    return groups;
}

// Sandbox options that capture the system log, which tests read through sb.syslog().
Options withSyslog()
{
    Options options;
    options.syslog = true;
    return options;
}

// Starts an interactive client and waits until its start-up has been logged.
std::shared_ptr<SandboxProcess> startLogged(Sandbox& sb, Command command)
{
    auto client = sb.spawn(command);
    // The OS line comes after the banner, so the log holds the whole start-up when this returns.
    // On a time-out this only records a failure.
    EXPECT_TRUE(sb.waitForFile(kLog, kWait, std::regex("INFO  :Client OS is ")))
        << "log: " << sb.readFile(kLog).value_or("(none)") << "\nstdout: " << client->output()
        << "\nstderr: " << client->output(Stream::Err);
    return client;
}

} // namespace

// ---- Command line -------------------------------------------------------

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    // Expected exit status: 0 for help, 1 for an unknown option or a missing value.
    int status;
};

// Names the case in gtest output instead of printing its bytes.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public testing::TestWithParam<UsageCase> {};

TEST_P(CommandLine, PrintsUsageAndStops)
{
    const UsageCase& c = GetParam();
    Sandbox sb;
    // The responder lets the test see whether anything reached a running instance; no usage case
    // may send anything.
    FifoResponder instance(sb);
    RunResult r = sb.run(qzcl(c.args));
    EXPECT_EQ(r.status, ExitStatus::code(c.status));

    // The usage text may go to either stream, so both are searched together.
    const std::string usage = r.out + r.err;
    for (const char* text :
         {"Display this help", "configuration file to use", "administrator mode", "Issue command to running client",
          "Prefer IPv6/IPv4 dual-stack", "Set language [EN-US, ZH-CN, FR-FR, RU-RU, DE-DE, IT-IT, ES-AR]",
          "Start with auto-find off", "When used with argument t, redirect output to file instead of console",
          "log file to write (\"OSEventLog\"=syslog)", "run as a daemon"})
        EXPECT_NE(usage.find(text), std::string::npos) << text << "\n" << usage;
    // Each option must stand alone, with no word character or '-' on either side. This keeps -c
    // from matching inside --config and -h from matching inside --help.
    for (const char* option : {"-h", "--help", "-c", "--config", "-a", "--admin", "-t", "--control", "-p",
                               "--preferipv6", "-q", "--language", "-e", "--autofind-off", "-r", "--redirect", "-l",
                               "--log", "-m", "-n", "--daemon"})
        EXPECT_TRUE(std::regex_search(usage, std::regex(std::string(R"((^|[^\w-]))") + option + R"(($|[^\w-]))")))
            << option << "\n" << usage;
    EXPECT_FALSE(instance.requestPending()) << "nothing may reach a running instance";
}

// In HelpWinsOverControl, -h takes precedence over -t: the status is 0, and the check at the end
// of the test shows that no VERSION request was sent.
INSTANTIATE_TEST_SUITE_P(
    Usage, CommandLine,
    testing::Values(UsageCase{"ShortHelp", {"-h"}, 0}, UsageCase{"LongHelp", {"--help"}, 0},
                    UsageCase{"HelpWinsOverControl", {"-h", "-t", "VERSION"}, 0},
                    UsageCase{"UnknownShortOption", {"-x"}, 1},
                    UsageCase{"UnknownLongOption", {"--no-such-option"}, 1},
                    UsageCase{"ConfigWithoutValue", {"-c"}, 1}, UsageCase{"ControlWithoutValue", {"--control"}, 1}),
    [](const testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

// ---- Interactive start and SIGTERM --------------------------------------

TEST(Start, LogsBannerToFileAndEndsCleanlyOnSigterm)
{
    // The system log is captured as well, because the SIGTERM notice is checked there even though
    // the records go to the file.
    Sandbox sb(withSyslog());
    sb.writeFile(kConfig, "[General]\nLanguage=EN-US\n");
    auto client = startLogged(sb, qzcl({"-c", kConfig, "-l", kLog}));

    const auto log = lines(sb.readFile(kLog).value_or(""));
    ASSERT_FALSE(log.empty());
    // Log Started must be the first line; the banner must come after it (index above 0), and the
    // OS line after the banner.
    EXPECT_TRUE(std::regex_match(log[0], logLine("INFO  :", "Log Started"))) << log[0];
    // The compile stamp is a three-letter month, a day padded to two characters with a blank, a
    // four-digit year, then the time.
    const int banner = findLine(
        log, logLine("INFO  :", R"(Tovrenet 5\.4\.9 starting \(Compiled: [A-Z][a-z]{2} [ \d]\d \d{4} \d{2}:\d{2}:\d{2}\))"));
    const int os = findLine(log, logLine("INFO  :", "Client OS is .+"));
    EXPECT_GT(banner, 0);
    EXPECT_GT(os, banner);

    ASSERT_TRUE(client->signal(SIGTERM));
    EXPECT_EQ(client->wait(kWait), ExitStatus::code(0)) << client->output(Stream::Err);
    // The shutdown notice goes to the system log even though the records went to the file.
    // Severity 6 is the syslog informational level.
    const auto notice = sb.syslog().waitFor("Caught SIGTERM, shutting down client", kWait);
    ASSERT_TRUE(notice);
    EXPECT_EQ(SyslogListener::severity(*notice), 6) << *notice;
}

// With no -l the records go to the system log at severity 1, the syslog alert level.
TEST(Start, SystemLogIsTheDefaultTargetAtAlertPriority)
{
    Sandbox sb(withSyslog());
    sb.writeFile(kConfig, "");
    auto client = sb.spawn(qzcl({"-c", kConfig}));

    // The optional [pid] part lets either form of the syslog tag match.
    const auto banner = sb.syslog().waitFor(std::regex(R"(Tovrenet(\[\d+\])?: Tovrenet 5\.4\.9 starting \(Compiled: )"), kWait);
    const auto os = sb.syslog().waitFor(std::regex(R"(Tovrenet(\[\d+\])?: Client OS is .)"), kWait);
    ASSERT_TRUE(banner) << client->output(Stream::Err);
    ASSERT_TRUE(os);
    EXPECT_EQ(SyslogListener::severity(*banner), 1) << *banner;
    EXPECT_EQ(SyslogListener::severity(*os), 1) << *os;

    ASSERT_TRUE(client->signal(SIGTERM));
    EXPECT_EQ(client->wait(kWait), ExitStatus::code(0));
}

struct AutoFindCase {
    const char* name;
    bool autoFindOff;
};

void PrintTo(const AutoFindCase& c, std::ostream* os) { *os << c.name; }

class AutoFind : public testing::TestWithParam<AutoFindCase> {};

// The client saves AutoFind=0 after -e, and writes no AutoFind key when auto-find stays at its
// default.
TEST_P(AutoFind, IsWrittenOnlyWhenSwitchedOff)
{
    Sandbox sb;
    sb.writeFile(kConfig, "[General]\nLanguage=EN-US\n");
    std::vector<std::string> args = {"-c", kConfig, "-l", kLog};
    if (GetParam().autoFindOff)
        args.push_back("-e");
    auto client = startLogged(sb, qzcl(args));
    // The configuration is read only after the client has ended with status 0.
    ASSERT_TRUE(client->signal(SIGTERM));
    ASSERT_EQ(client->wait(kWait), ExitStatus::code(0));

    auto ini = parseIni(sb.readFile(kConfig).value_or(""));
    // Language must be kept in both cases.
    EXPECT_EQ(ini["General"]["Language"], "EN-US");
    if (GetParam().autoFindOff) {
        EXPECT_EQ(ini["General"]["AutoFind"], "0");
    } else {
        EXPECT_EQ(ini["General"].count("AutoFind"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Option, AutoFind,
                         testing::Values(AutoFindCase{"Off", true}, AutoFindCase{"Default", false}),
                         [](const testing::TestParamInfo<AutoFindCase>& info) { return info.param.name; });

// With the old vhci file layout, a non-root client starts and is not told to use sudo. Compare the
// NonRoot refusal case, which sets vhciDriver instead.
TEST(Start, NonRootWithUsableVhciFilesRuns)
{
    Options options;
    options.vhciOldLayout = true;
    Sandbox sb(options);
    sb.writeFile(kConfig, "");
    auto client = startLogged(sb, asNobody(qzcl({"-c", kConfig, "-l", kLog})));
    ASSERT_TRUE(client->signal(SIGTERM));
    EXPECT_EQ(client->wait(kWait), ExitStatus::code(0));
    EXPECT_EQ(client->output().find("Please run with sudo"), std::string::npos);
}

// A log file that cannot be opened: the user is told why at once, before the
// banner, and the records go to the terminal instead.
struct UnopenableLogCase {
    const char* name;
    std::string path;
    // When set, the log path is created empty with mode 0600 and given to kNobody, so the file
    // exists but belongs to another user.
    bool ownedByNobody;
    // Text expected inside the brackets of the message.
    std::string reason;
};

void PrintTo(const UnopenableLogCase& c, std::ostream* os) { *os << c.name; }

class UnopenableLog : public testing::TestWithParam<UnopenableLogCase> {};

TEST_P(UnopenableLog, IsToldOnStderrAndTheRecordsFollowThere)
{
    const UnopenableLogCase& c = GetParam();
    Sandbox sb;
    sb.writeFile(kConfig, "");
    if (c.ownedByNobody) {
        sb.writeFile(c.path, "", 0600);
        // fchown works on any open descriptor, so read-only access is enough to change the owner.
        UniqueFd fd = sb.openFile(c.path, O_RDONLY);
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(fchown(fd.get(), kNobody, kNobody), 0);
    }
    auto client = sb.spawn(qzcl({"-c", kConfig, "-l", c.path}));
    const auto err = [&client] { return client->output(Stream::Err); };
    // By the time the IPC line shows on stderr, the message and the banner must already have been
    // written.
    ASSERT_TRUE(waitUntil([&] { return err().find("INFO  :IPC available at ") != std::string::npos; }, kWait))
        << err();
    const std::string told = "The log file " + c.path + " cannot be opened (" + c.reason + ")\n";
    const size_t at = err().find(told);
    EXPECT_NE(at, std::string::npos) << err();
    // The message must come before the banner, so the user is told before any record appears.
    EXPECT_LT(at, err().find("INFO  :Tovrenet 5.4.9 starting")) << err();
    ASSERT_TRUE(client->signal(SIGTERM));
    EXPECT_EQ(client->wait(kWait), ExitStatus::code(0));
}

INSTANTIATE_TEST_SUITE_P(
    Start, UnopenableLog,
    testing::Values(UnopenableLogCase{"Directory", "/tmp", false, "Is a directory"},
                    UnopenableLogCase{"AnotherUsersFile", "/tmp/qzcl.log", true, "it belongs to another user"}),
    [](const testing::TestParamInfo<UnopenableLogCase>& info) { return info.param.name; });

// ---- Daemon -------------------------------------------------------------

TEST(Daemon, DetachesAndKeepsItsPidFileUntilSigterm)
{
    // -n starts a daemon: the starting process must exit 0, and the pid file names the detached
    // process.
    Sandbox sb(withSyslog());
    sb.writeFile(kConfig, "");
    auto parent = sb.spawn(qzcl({"-n", "-c", kConfig}));
    ASSERT_EQ(parent->wait(kWait), ExitStatus::code(0)) << parent->output(Stream::Err);

    // The pid file must hold only digits; waitForFile returns the text once it matches.
    const auto pidText = sb.waitForFile(kPidFile, kWait, std::regex(R"(^\d+$)"));
    ASSERT_TRUE(pidText) << sb.readFile(kPidFile).value_or("(no pid file)");
    const pid_t pid = std::stoi(*pidText);
    // A pid different from the starter's shows that a fork happened. adopt lets the test signal
    // and wait for the daemon.
    ASSERT_NE(pid, parent->pid());
    auto daemon = sb.adopt(pid);
    EXPECT_TRUE(sb.isInside(pid));
    // getsid equal to the pid means the daemon leads its own session, apart from the starter's.
    EXPECT_EQ(::getsid(pid), pid) << "a session of its own";

    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat cwd {}, root {};
    ASSERT_EQ(::stat((proc + "/cwd").c_str(), &cwd), 0);
    ASSERT_EQ(::stat((proc + "/root").c_str(), &root), 0);
    // cwd and root are compared by device and inode, which holds even when the sandbox's root is
    // not the host's /.
    EXPECT_TRUE(cwd.st_dev == root.st_dev && cwd.st_ino == root.st_ino) << "works in /";
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        ASSERT_EQ(::stat((proc + "/fd/" + std::to_string(fd)).c_str(), &st), 0) << "descriptor " << fd;
        // Character device 1,3 is /dev/null on Linux, so each standard descriptor must point
        // there.
        EXPECT_TRUE(S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) << "descriptor " << fd << " is not /dev/null";
    }
    // The starter's output reaches its end only once no process holds it open.
    EXPECT_TRUE(parent->waitForOutputEnd(kWait)) << "the daemon let go of the starter's output";

    ASSERT_TRUE(daemon->signal(SIGTERM));
    EXPECT_EQ(daemon->wait(kWait), ExitStatus::code(0));
    // A clean exit on SIGTERM removes the pid file.
    EXPECT_FALSE(sb.exists(kPidFile));
    EXPECT_TRUE(sb.syslog().waitFor("Caught SIGTERM, shutting down client", kWait));
}

// ---- Start-up refused ---------------------------------------------------

enum class Where { Stdout, Stderr, LogFile, RedirectFile };

struct RefusalCase {
    const char* name;
    bool vhciDriver;
    bool asRoot;
    std::vector<std::string> args;
    // Which output must contain the text.
    Where where;
    std::string text;
    // Mode of the empty configuration file; 0600 makes it unreadable to kNobody.
    mode_t configMode = 0644;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, EndsWithStatusOne)
{
    const RefusalCase& c = GetParam();
    Options options;
    options.vhciDriver = c.vhciDriver;
    Sandbox sb(options);
    sb.writeFile(kConfig, "", c.configMode);
    Command command = qzcl(c.args);
    if (!c.asRoot)
        command = asNobody(command);
    RunResult r = sb.run(command);
    EXPECT_EQ(r.status, ExitStatus::code(1)) << r.out << r.err;

    switch (c.where) {
    case Where::Stdout:
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        break;
    case Where::Stderr:
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        break;
    case Where::RedirectFile:
        // With -r, the redirect file must hold exactly the message as one line, and stdout must
        // not contain it.
        EXPECT_EQ(sb.readFile(kRedirect), c.text + "\n");
        EXPECT_EQ(r.out.find(c.text), std::string::npos) << r.out;
        break;
    case Where::LogFile: {
        const auto log = sb.readFile(kLog).value_or("(no log)");
        // Log records carry the ERROR : tag in front of the text.
        EXPECT_NE(log.find("ERROR :" + c.text), std::string::npos) << log;
        break;
    }
    }
    // Checked in every case, so no daemon refusal may leave a pid file.
    EXPECT_FALSE(sb.exists(kPidFile)) << "no daemon may be left";
}

// With vhciDriver on and asRoot off, a case tests only the root check; with vhciDriver off as
// root, it tests only the missing driver. /tmp as a path tests a directory, and /tmp/none tests a
// missing folder.
INSTANTIATE_TEST_SUITE_P(
    Start, Refusal,
    testing::Values(
        RefusalCase{"NonRoot", true, false, {"-c", kConfig, "-l", kLog}, Where::Stdout, "Please run with sudo"},
        RefusalCase{"NonRootRedirected", true, false, {"-c", kConfig, "-r", kRedirect}, Where::RedirectFile,
                    "Please run with sudo"},
        RefusalCase{"NonRootDaemon", true, false, {"-n", "-c", kConfig}, Where::Stderr, "Please run with sudo"},
        RefusalCase{"DriverMissing", false, true, {"-c", kConfig, "-l", kLog}, Where::LogFile,
                    "Error preloading client driver, "},
        // A daemon's start-up that stops after the fork is told by the starting process.
        RefusalCase{"DaemonDriverMissing", false, true, {"-n", "-c", kConfig, "-l", kLog}, Where::Stderr,
                    "Tovrenet did not start"},
        RefusalCase{"ConfigIsADirectory", true, true, {"-c", "/tmp", "-l", kLog}, Where::Stderr,
                    "Cannot use the configuration file /tmp: it is a directory"},
        RefusalCase{"DaemonConfigIsADirectory", true, true, {"-n", "-c", "/tmp", "-l", kLog}, Where::Stderr,
                    "Cannot use the configuration file /tmp: it is a directory"},
        RefusalCase{"ConfigUnreadable", true, false, {"-c", kConfig, "-l", kLog}, Where::Stderr,
                    "Cannot use the configuration file /tmp/qzcl.ini: Permission denied", 0600},
        // Every save would fail there: the settings a user changes would be lost.
        RefusalCase{"ConfigDirectoryMissing", true, true, {"-c", "/tmp/none/qzcl.ini", "-l", kLog}, Where::Stderr,
                    "Cannot use the configuration file /tmp/none/qzcl.ini: No such file or directory"},
        RefusalCase{"DaemonConfigDirectoryMissing", true, true, {"-n", "-c", "/tmp/none/qzcl.ini", "-l", kLog},
                    Where::Stderr, "Cannot use the configuration file /tmp/none/qzcl.ini: No such file or directory"},
        RefusalCase{"ConfigDirectoryNotWritable", true, false, {"-c", "/run/qzcl.ini", "-l", kLog}, Where::Stderr,
                    "Cannot use the configuration file /run/qzcl.ini: Permission denied"},
        // A daemon has no terminal left for its records once it started.
        RefusalCase{"DaemonLogIsADirectory", true, true, {"-n", "-c", kConfig, "-l", "/tmp"}, Where::Stderr,
                    "The log file /tmp cannot be opened (Is a directory)\n"},
        RefusalCase{"DaemonLogDirectoryMissing", true, true, {"-n", "-c", kConfig, "-l", "/tmp/none/qzcl.log"},
                    Where::Stderr, "The log file /tmp/none/qzcl.log cannot be opened (No such file or directory)\n"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// A configuration file named through a symbolic link is refused: a save
// would put a plain file in the link's place and never change the file it
// names, and root's client must not write where another user's link leads.
struct ConfigLinkCase {
    const char* name;
    // Whether the link's target exists before the start.
    bool targetExists;
};

void PrintTo(const ConfigLinkCase& c, std::ostream* os) { *os << c.name; }

class ConfigLink : public testing::TestWithParam<ConfigLinkCase> {};

TEST_P(ConfigLink, IsRefusedAndLeftAsItIs)
{
    Sandbox sb;
    if (GetParam().targetExists)
        sb.writeFile(kConfig, "[General]\nLanguage=EN-US\n");
    ASSERT_EQ(sb.run(Command({"/bin/ln", "-s", kConfig, "/tmp/link.ini"})).status, ExitStatus::code(0));
    // -e gives the client a setting to save, as the AutoFind test shows, so a save made through
    // the link would show in the checks below.
    RunResult r = sb.run(qzcl({"-e", "-c", "/tmp/link.ini", "-l", kLog}));
    EXPECT_EQ(r.status, ExitStatus::code(1)) << r.out << r.err;
    EXPECT_NE(r.err.find("Cannot use the configuration file /tmp/link.ini: it is a symbolic link"), std::string::npos)
        << r.err;
    const std::string log = sb.readFile(kLog).value_or("(no log)");
    EXPECT_NE(log.find("ERROR :Cannot use the configuration file /tmp/link.ini: it is a symbolic link"),
              std::string::npos)
        << log;
    // The link must still point at kConfig, and the target must keep its exact content, or still
    // not exist.
    EXPECT_EQ(sb.run(Command({"/bin/readlink", "/tmp/link.ini"})).out, kConfig + "\n");
    EXPECT_EQ(sb.readFile(kConfig),
              GetParam().targetExists ? std::optional<std::string>("[General]\nLanguage=EN-US\n") : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Start, ConfigLink,
                         testing::Values(ConfigLinkCase{"ToAFile", true}, ConfigLinkCase{"ToNothingYet", false}),
                         [](const testing::TestParamInfo<ConfigLinkCase>& info) { return info.param.name; });

// Root's client reads only root's own configuration files that no other
// user may write: another user's file, or root's own one that others may
// write, could hold hook commands for root to run. Whichever file would be
// read (the named one, the per-user one or the global one under it), the
// start is refused before anything in it is used.
struct ForeignConfigCase {
    const char* name;
    std::string nobodyScript;  // run first as the other user, in sticky /tmp
    std::string rootFile;      // else written by root with rootMode
    mode_t rootMode;
    std::string named;         // the file given with -c; empty: none
    // Expected on stderr, and in the log after the ERROR : tag.
    std::string text;
    std::string program = {};  // where a copy of the client runs from; empty: where it is built
};

void PrintTo(const ForeignConfigCase& c, std::ostream* os) { *os << c.name; }

class ForeignConfig : public testing::TestWithParam<ForeignConfigCase> {};

TEST_P(ForeignConfig, IsRefusedAtStart)
{
    const ForeignConfigCase& c = GetParam();
    Options options;
    // The cases write /etc/qzcl.conf, so /etc is given as an overlay.
    options.overlays = {"/etc"};
    Sandbox sb(options);
    // Content with a hook command, for the files that root writes itself.
    const std::string hook = "[Events]\nonClientAfterBind=id > /tmp/ran\n";
    if (!c.nobodyScript.empty()) {
        // umask 022 lets only their owner write the planted files, so these refusals come from
        // ownership rather than from others' write access.
        const RunResult planted = sb.run(asNobody(Command({"/bin/sh", "-c", "umask 022; " + c.nobodyScript})));
        ASSERT_EQ(planted.status, ExitStatus::code(0)) << planted.err;
    }
    if (!c.rootFile.empty())
        sb.writeFile(c.rootFile, hook, c.rootMode);
    std::vector<std::string> args = {"-l", kLog};
    // Without -c, the client picks the per-user or global file itself.
    if (!c.named.empty())
        args = {"-c", c.named, "-l", kLog};
    Command command = qzcl(args);
    if (!c.program.empty()) {
        ASSERT_EQ(sb.run(Command({"/bin/cp", kQzcl, c.program})).status, ExitStatus::code(0));
        // Running the copy makes the client look for a configuration beside that program, which is
        // where the link case plants one.
        command.argv[0] = c.program;
    }
    const RunResult r = sb.run(command);
    EXPECT_EQ(r.status, ExitStatus::code(1)) << r.out << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    const std::string log = sb.readFile(kLog).value_or("(no log)");
    EXPECT_NE(log.find("ERROR :" + c.text), std::string::npos) << log;
    // No IPC socket exists, so the start stopped before the client began serving requests.
    EXPECT_FALSE(sb.exists("/tmp/qzclient_ipc/socket"));
}

// The other user plants its files in sticky /tmp. Mode 0620 gives write access to the group only,
// and 0666 to everyone.
INSTANTIATE_TEST_SUITE_P(
    Start, ForeignConfig,
    testing::Values(
        ForeignConfigCase{"NamedFileOfAnotherUser",
                          "printf '[Events]\\nonClientAfterBind=id > /tmp/ran\\n' > /tmp/qzcl.ini", "", 0, kConfig,
                          "Cannot use the configuration file /tmp/qzcl.ini: it belongs to another user"},
        ForeignConfigCase{"NamedFileOthersMayWrite", "", kConfig, 0666, kConfig,
                          "Cannot use the configuration file /tmp/qzcl.ini: other users may write to it"},
        ForeignConfigCase{"NamedFileItsGroupMayWrite", "", kConfig, 0620, kConfig,
                          "Cannot use the configuration file /tmp/qzcl.ini: its group may write to it"},
        // Followed to the file it names, which is the other user's.
        ForeignConfigCase{"PerUserFileLinkedToAnotherUsersFile",
                          "printf '[Events]\\nonClientAfterBind=id > /tmp/ran\\n' > /tmp/theirs && "
                          "ln -s /tmp/theirs /tmp/.qzcl",
                          "", 0, "", "Cannot use the configuration file /tmp/.qzcl: it is a link another user owns"},
        ForeignConfigCase{"PerUserFileOfAnotherUser",
                          "printf '[Events]\\nonClientAfterBind=id > /tmp/ran\\n' > /tmp/.qzcl", "", 0, "",
                          "Cannot use the configuration file /tmp/.qzcl: it belongs to another user"},
        ForeignConfigCase{"GlobalFileOthersMayWrite", "", "/etc/qzcl.conf", 0666, "",
                          "Cannot use the configuration file /etc/qzcl.conf: other users may write to it"},
        // Another user's link to a file of root's: the file would be read
        // in place of root's own global file.
        ForeignConfigCase{"LinkBesideTheProgramOfAnotherUser",
                          "mkdir -m 777 /tmp/bin && ln -s /etc/hostname /tmp/bin/qzcl.ini", "/etc/qzcl.conf", 0644, "",
                          "Cannot use the configuration file /tmp/bin/qzcl.ini: it is a link another user owns",
                          "/tmp/bin/qzcl"},
        // Saves would go where the other user's link leads, whatever the
        // kernel's protection of links in sticky folders.
        ForeignConfigCase{"NamedFileBelowALinkOfAnotherUser", "mkdir /tmp/real && ln -s /tmp/real /tmp/qcfg", "", 0,
                          "/tmp/qcfg/q.ini",
                          "Cannot use the configuration file /tmp/qcfg/q.ini: /tmp/qcfg is a link another user owns"},
        ForeignConfigCase{"NamedFileInAFolderOfAnotherUser", "mkdir /tmp/mine", "", 0, "/tmp/mine/q.ini",
                          "Cannot use the configuration file /tmp/mine/q.ini: the folder /tmp/mine belongs to another "
                          "user"}),
    [](const testing::TestParamInfo<ForeignConfigCase>& info) { return info.param.name; });

// Root's client without -c reads root's system-wide file under its own: a
// clear of the rules that the system-wide file holds is recorded in the
// per-user file and lasts across a restart.
TEST(Start, AClearOfSystemWideRulesLastsAcrossARestart)
{
    Options options;
    options.overlays = {"/etc"};
    Sandbox sb(options);
    const std::string global = "[AutoShare]\nAll=1\n";
    sb.writeFile("/etc/qzcl.conf", global, 0644);
    // Each request runs as its own control client, with up to 8 seconds to finish.
    const auto ask = [&](const std::string& request) { return sb.run(qzcl({"-t", request}), 8s).out; };
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "cleared" : "after a restart");
        // The log is removed so that startLogged waits for this run's start-up, not the previous
        // run's.
        ASSERT_EQ(sb.run(Command({"/bin/rm", "-f", kLog})).status, ExitStatus::code(0));
        auto client = startLogged(sb, qzcl({"-e", "-l", kLog}));
        // Requests need the IPC socket, so the test waits until it exists.
        ASSERT_TRUE(waitUntil([&] { return sb.exists("/tmp/qzclient_ipc/socket"); }, kWait));
        if (run == 0) {
            // On the first run, TRUE comes from the All=1 in the global file.
            EXPECT_EQ(ask("CONFIG_READ_BOOL,/AutoShare/All"), "TRUE\n");
            EXPECT_EQ(ask("AUTO USE CLEAR ALL"), "OK\n");
        }
        // FALSE on both runs: after the restart it comes from the empty All= that the clear saved
        // in the per-user file.
        EXPECT_EQ(ask("CONFIG_READ_BOOL,/AutoShare/All"), "FALSE\n");
        // HELP offers to turn auto-use of all devices on, which agrees that it is off.
        EXPECT_NE(ask("HELP").find("Turn auto-use all devices on"), std::string::npos);
        ASSERT_TRUE(client->signal(SIGTERM));
        EXPECT_EQ(client->wait(kWait), ExitStatus::code(0)) << client->output(Stream::Err);
    }
    const std::string own = sb.readFile("/tmp/.qzcl").value_or("(none)");
    // The clear is saved as an empty value that overrides the global one, and the global file is
    // left unchanged.
    EXPECT_NE(own.find("[AutoShare]\nAll=\n"), std::string::npos) << own;
    EXPECT_EQ(sb.readFile("/etc/qzcl.conf"), global);
}

// ---- Control mode -------------------------------------------------------

struct NoInstanceCase {
    const char* name;
    bool staleFifos;
    std::string text;
};

void PrintTo(const NoInstanceCase& c, std::ostream* os) { *os << c.name; }

class ControlWithoutInstance : public testing::TestWithParam<NoInstanceCase> {};

TEST_P(ControlWithoutInstance, ReportsAndEndsWithStatusTwo)
{
    Sandbox sb;
    if (GetParam().staleFifos) {
        // Both FIFOs exist but nothing reads them, so the request gets no answer.
        sb.makeFifo("/tmp/qzclient");
        sb.makeFifo("/tmp/qzclient_response");
    }
    // Status 2 in both cases; only the message tells a missing instance apart from a silent one.
    RunResult r = sb.run(qzcl({"-t", "VERSION"}));
    EXPECT_EQ(r.status, ExitStatus::code(2));
    EXPECT_EQ(r.out, GetParam().text + "\n");
}

INSTANTIATE_TEST_SUITE_P(Control, ControlWithoutInstance,
                         testing::Values(NoInstanceCase{"NoFifo", false, kNotRunning},
                                         NoInstanceCase{"StaleFifos", true, "No response from IPC server"}),
                         [](const testing::TestParamInfo<NoInstanceCase>& info) { return info.param.name; });

struct ReplyCase {
    const char* name;
    std::string request;
    std::string reply;
    // With -r, the reply goes to the file instead of stdout.
    bool redirect;
    // Derived from the reply: 1 for a FAILED prefix, 2 for an ERROR prefix, otherwise 0, as the
    // cases below show.
    int status;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ControlReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(ControlReply, IsPrintedAndSetsTheStatus)
{
    const ReplyCase& c = GetParam();
    const std::string replyFile = "/tmp/reply.txt";
    Sandbox sb;
    FifoResponder instance(sb);
    std::vector<std::string> args = {"-t", c.request};
    if (c.redirect) {
        // The file starts out longer than the new reply, so an overwrite that did not truncate
        // would leave old bytes after it.
        sb.writeFile(replyFile, "an earlier reply that is longer than the new one\n");
        args.insert(args.end(), {"-r", replyFile});
    }
    auto client = sb.spawn(qzcl(args));
    // serve answers with c.reply and returns the request the client sent.
    EXPECT_EQ(instance.serve(c.reply, kWait), c.request);
    EXPECT_EQ(client->wait(kWait), ExitStatus::code(c.status));
    // Waits for the output to close, so nothing printed late is missed.
    client->waitForOutputEnd(kWait);
    if (c.redirect) {
        EXPECT_EQ(sb.readFile(replyFile), c.reply + "\n");
        EXPECT_EQ(client->output(), "");
    } else {
        EXPECT_EQ(client->output(), c.reply + "\n");
    }
}

// Only an upper-case prefix at the very start counts, so a lower-case "failed" or the words later
// in a reply leave status 0. The 3000-character reply checks that a long reply arrives whole.
INSTANTIATE_TEST_SUITE_P(
    Control, ControlReply,
    testing::Values(ReplyCase{"Ok", "VERSION", "OK", false, 0}, ReplyCase{"Empty", "VERSION", "", false, 0},
                    ReplyCase{"Failed", "USE,hub.3", "FAILED", false, 1},
                    ReplyCase{"FailedWithText", "STOP USING,hub.3", "FAILED to stop", false, 1},
                    ReplyCase{"Error", "NONSENSE", "ERROR: Unknown IPC request", false, 2},
                    ReplyCase{"PrefixIsCaseSensitive", "VERSION", "failed and error", false, 0},
                    ReplyCase{"OnlyThePrefixCounts", "VERSION", "OK, not FAILED, no ERROR", false, 0},
                    ReplyCase{"SeveralLines", "LIST", "hub one\n  device 1\nhub two", false, 0},
                    ReplyCase{"Long", "GET CLIENT STATE", std::string(3000, 'x'), false, 0},
                    ReplyCase{"RedirectedOk", "VERSION", "5.4.9", true, 0},
                    ReplyCase{"RedirectedFailed", "USE,hub.3", "FAILED", true, 1},
                    ReplyCase{"RedirectedError", "NONSENSE", "ERROR: Unknown IPC request", true, 2}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });
