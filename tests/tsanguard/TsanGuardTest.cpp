// The thread checker still reports a data race and a lock-order inversion
// between two of the client's own threads under the test command's
// suppression file: an entry that names a whole module, the client's
// program, or any frame every thread carries, would hide them. The probe
// runs under the client's program name for that, and every entry must name
// one function: judged against the client's own names as the checker
// matches them.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// The test command's settings (tests/run_all.d/sanitizers.sh) when ctest is
// run without them, so the source tree's file is judged either way.
std::string checkerOptions()
{
    const char* given = std::getenv("TSAN_OPTIONS");
    if (given != nullptr && std::strstr(given, "suppressions=") != nullptr)
        return given;
    return "halt_on_error=1:second_deadlock_stack=1:suppressions=" QZCL_SOURCE_DIR "/tests/tsan.supp";
}

std::string suppressionFile()
{
    const std::string options = checkerOptions();
    const std::string key = "suppressions=";
    const size_t at = options.find(key);
    if (at == std::string::npos)
        return "";
    const size_t from = at + key.size();
    return options.substr(from, options.find(':', from) - from);
}

struct ProbeRun {
    int status = -1;
    std::string report;
};

ProbeRun runProbe(const char* scenario)
{
    ProbeRun run;
    char outPath[] = "/tmp/qzcl-tsan-probe-XXXXXX";
    const int out = ::mkstemp(outPath);
    if (out < 0)
        return run;
    ::unlink(outPath);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "TSAN_OPTIONS=", 13) != 0)
            env.emplace_back(*e);
    env.push_back("TSAN_OPTIONS=" + checkerOptions());
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string program = TSAN_PROBE_BINARY;
    std::string word = scenario;
    char* argv[] = {&program[0], &word[0], nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) {
        // The probe's threads end at once; a minute covers a loaded machine.
        for (int i = 0; i < 600 && ::waitpid(pid, &run.status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (::waitpid(pid, &run.status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &run.status, 0);
            run.report = "the probe did not end\n";
        }
    }
    std::ifstream file("/proc/self/fd/" + std::to_string(out));
    std::stringstream text;
    text << file.rdbuf();
    run.report += text.str();
    ::close(out);
    return run;
}

// The checker's match of a suppression against a function, file or module
// name: a substring, '*' standing for any text, a leading '^' and a
// trailing '$' anchoring it.
bool checkerMatches(const std::string& pattern, const std::string& name)
{
    if (name.empty())
        return false;
    size_t p = 0;
    size_t n = 0;
    bool anchored = false;
    bool afterStar = false;
    if (p < pattern.size() && pattern[p] == '^') {
        anchored = true;
        ++p;
    }
    while (p < pattern.size()) {
        if (pattern[p] == '*') {
            ++p;
            anchored = false;
            afterStar = true;
            continue;
        }
        if (pattern[p] == '$')
            return n == name.size() || afterStar;
        if (n == name.size())
            return false;
        const size_t end = pattern.find_first_of("*$", p);
        const std::string piece = pattern.substr(p, end == std::string::npos ? std::string::npos : end - p);
        const size_t at = name.find(piece, n);
        if (at == std::string::npos || (anchored && at != n))
            return false;
        n = at + piece.size();
        p = end == std::string::npos ? pattern.size() : end;
        anchored = false;
        afterStar = false;
    }
    return true;
}

// Lines of a command's standard output; the commands read one file and end.
std::vector<std::string> outputLines(const std::string& command)
{
    std::vector<std::string> lines;
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr)
        return lines;
    std::string line;
    for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        lines.push_back(line);
        line.clear();
    }
    ::pclose(out);
    return lines;
}

// The names a frame of the client can carry: the functions the client
// program defines or calls, its source files, and the modules it loads.
struct ClientNames {
    std::set<std::string> functions;
    std::vector<std::string> files;
    std::vector<std::string> modules;
};

void addSourceFiles(const std::string& dir, int depth, std::vector<std::string>& files)
{
    static const std::regex source(R"(\.(cpp|h|c)$)");
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || name.rfind("build", 0) == 0)
            continue;
        const std::string path = dir + "/" + name;
        if (e->d_type == DT_DIR) {
            if (depth < 6)
                addSourceFiles(path, depth + 1, files);
        } else if (std::regex_search(name, source)) {
            files.push_back(path);
        }
    }
    ::closedir(d);
}

const ClientNames& clientNames()
{
    static const ClientNames names = [] {
        ClientNames n;
        // "ADDRESS TYPE NAME" or "TYPE NAME" for one the program calls;
        // code symbols only, demangled as the checker prints them.
        for (const std::string& line : outputLines("nm -C '" CLIENT_PROGRAM "' 2>/dev/null")) {
            const size_t type = line.find_first_not_of(' ', line.find_first_not_of("0123456789abcdef"));
            if (type == std::string::npos || type + 2 >= line.size() || line[type + 1] != ' ' ||
                std::string("TtWwUi").find(line[type]) == std::string::npos)
                continue;
            const std::string name = line.substr(type + 2);
            if (name.rfind("vtable for", 0) != 0 && name.rfind("typeinfo", 0) != 0 &&
                name.rfind("VTT for", 0) != 0 && name.rfind("guard variable", 0) != 0 &&
                name.rfind("construction vtable", 0) != 0)
                n.functions.insert(name);
        }
        addSourceFiles(QZCL_SOURCE_DIR, 0, n.files);
        n.modules.push_back(CLIENT_PROGRAM);
        // "NAME => PATH (ADDRESS)" or "PATH (ADDRESS)".
        const std::regex library(R"(^\s*(?:\S+ => )?(/\S+) \(0x[0-9a-f]+\)$)");
        for (const std::string& line : outputLines("ldd '" CLIENT_PROGRAM "' 2>/dev/null")) {
            std::smatch parts;
            if (std::regex_match(line, parts, library))
                n.modules.push_back(parts[1]);
        }
        return n;
    }();
    return names;
}

// Why a line of the suppression file would hide more than one function of
// the client; empty when it names one, or one outside the client.
std::vector<std::string> refusals(const std::string& line, const ClientNames& names)
{
    static const std::regex entry(R"(^\s*([a-z_]+):(.*?)\s*$)");
    static const std::regex function(R"(^[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*$)");
    std::smatch parts;
    if (!std::regex_match(line, parts, entry))
        return {"not an entry"};
    const std::string kind = parts[1];
    const std::string pattern = parts[2];
    std::vector<std::string> why;
    if (kind == "called_from_lib")
        why.push_back("names a library");
    if (!std::regex_match(pattern, function))
        why.push_back("names no single function");
    std::vector<std::string> matched;
    for (const std::string& f : names.functions)
        if (checkerMatches(pattern, f))
            matched.push_back(f);
    if (matched.size() > 1)
        why.push_back("matches " + std::to_string(matched.size()) + " functions of the client, such as " +
                      matched[0] + " and " + matched[1]);
    for (const auto* list : {&names.files, &names.modules})
        for (const std::string& name : *list)
            if (checkerMatches(pattern, name)) {
                why.push_back("matches " + name + ", all of whose frames it hides");
                break;
            }
    return why;
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : "; ") + part;
    return text;
}

}  // namespace

TEST(ThreadCheckerGuard, ReportsARaceBetweenTwoClientThreads)
{
    const ProbeRun run = runProbe("race");
    EXPECT_NE(run.report.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << run.report;
    EXPECT_NE(run.report.find("meetThenWrite"), std::string::npos) << run.report;
}

TEST(ThreadCheckerGuard, ReportsALockOrderInversionBetweenTwoClientThreads)
{
    const ProbeRun run = runProbe("inversion");
    EXPECT_NE(run.report.find("WARNING: ThreadSanitizer: lock-order-inversion"), std::string::npos) << run.report;
    EXPECT_NE(run.report.find("takeInOrder"), std::string::npos) << run.report;
}

// A pattern that is a module, a program, a source file or a wildcard hides
// every report that passes through it; only a plain, possibly qualified,
// function name is narrow enough.
TEST(ThreadCheckerGuard, EverySuppressionNamesOneFunction)
{
    const std::string path = suppressionFile();
    std::ifstream file(path);
    ASSERT_TRUE(file.is_open()) << "no suppression file at '" << path << "'";
    const ClientNames& names = clientNames();
    ASSERT_GT(names.functions.size(), 1000u) << "no symbols read from " CLIENT_PROGRAM;
    std::string line;
    while (std::getline(file, line)) {
        if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#')
            continue;
        EXPECT_EQ(joined(refusals(line, names)), "") << line;
    }
}

// The guard refuses what the checker would let hide more than one function
// of the client, and lets pass one that names a single function, the
// client's or a library's.
TEST(ThreadCheckerGuard, JudgesAnEntryByWhatTheCheckerWouldMatch)
{
    struct Case {
        std::string line;
        std::string refusal;  // a part of the reason; empty when allowed
    };
    const std::vector<Case> cases = {
        {"race:tzset_internal", ""},
        {"race:ConnectionManager::handleRefreshLookups", ""},
        {"race:Connection", "functions of the client"},
        {"race:Connection", "all of whose frames"},
        {"deadlock:LookupService::start", "functions of the client"},
        {"race:PeerQuotaTest", "PeerQuotaTest.cpp, all of whose frames"},
        {"race:libwx_baseu", "libwx_baseu"},
        {"race:" CLIENT_PROGRAM_NAME, CLIENT_PROGRAM_NAME ", all of whose frames"},
        {"race:^ConnectionManager::*", "names no single function"},
        {"called_from_lib:libc.so", "names a library"},
    };
    const ClientNames& names = clientNames();
    for (const Case& c : cases) {
        const std::string why = joined(refusals(c.line, names));
        if (c.refusal.empty())
            EXPECT_EQ(why, "") << c.line;
        else
            EXPECT_NE(why.find(c.refusal), std::string::npos) << c.line << ": " << why;
    }
}

// As the checker matches: a substring, '*' for any text, '^' and '$' at
// the ends.
TEST(ThreadCheckerGuard, MatchesAPatternAsTheChecker)
{
    struct Case {
        std::string pattern;
        std::string name;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"Connection", "ConnectionManager::start()", true},
        {"Connection", "TCPConnection::send()", true},
        {"tzset_internal", "tzset_internal", true},
        {"tzset_internal", "__tz_convert", false},
        {"^Connection", "TCPConnection::send()", false},
        {"^TCP*send", "TCPConnection::send()", true},
        {"send$", "TCPConnection::send()", false},
        {"send()$", "TCPConnection::send()", true},
        {"Conn*Manager", "ConnectionManager", true},
        {"Manager*Conn", "ConnectionManager", false},
        {"x", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(checkerMatches(c.pattern, c.name), c.matches) << c.pattern << " against " << c.name;
}
