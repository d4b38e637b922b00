// The thread checker still reports a data race and a lock-order inversion
// between two of the client's own threads under the test command's
// suppression file: an entry that names a whole module, the client's
// program, or any frame every thread carries, would hide them. The probe
// runs under the client's program name for that, and every entry must name
// one function.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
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
    const std::regex entry(R"(^\s*([a-z_]+):(.*?)\s*$)");
    const std::regex function(R"(^[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*$)");
    std::string line;
    while (std::getline(file, line)) {
        if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#')
            continue;
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line, parts, entry)) << "not an entry: " << line;
        const std::string kind = parts[1];
        const std::string pattern = parts[2];
        EXPECT_NE(kind, "called_from_lib") << "names a library: " << line;
        EXPECT_TRUE(std::regex_match(pattern, function)) << "names no single function: " << line;
        EXPECT_NE(pattern, CLIENT_PROGRAM_NAME) << "names the client's program: " << line;
    }
}
