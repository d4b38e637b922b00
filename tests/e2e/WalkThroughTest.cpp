// The README's walk-through, run as it is written: its marked code blocks are
// read from the README itself and run in the sandbox against the real client,
// the simulated server with an emulated disk and the test as the kernel, with
// the example configuration of the checkout. A README that no longer says what
// the program does fails here.
#include "BulkOnlyHost.h"
#include "UseDevice.h"
#include "UseRig.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

using namespace userig;
using namespace sandbox;
using namespace std::chrono_literals;

namespace {

const std::string kSourceDir = QZCL_SOURCE_DIR;
// The README's example server, and where the simulated server listens instead.
const std::string kExampleHub = "192.168.1.20:17602";
const std::string kLocalHub = "127.0.0.1:17602";
const std::string kCheckout = "/tmp/checkout";
const std::string kPidFile = "/var/run/qzcl.pid";

std::string readSource(const std::string& name)
{
    std::ifstream in(kSourceDir + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trimRight(std::string s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// name -> lines of the indented code block that follows "<!-- walk-through: name -->".
std::map<std::string, std::vector<std::string>> markedBlocks(const std::string& readme)
{
    static const std::regex marker(R"(^<!-- walk-through: ([a-z-]+) -->$)");
    std::vector<std::string> lines;
    std::istringstream in(readme);
    for (std::string line; std::getline(in, line);)
        lines.push_back(trimRight(line));
    std::map<std::string, std::vector<std::string>> blocks;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        if (!std::regex_match(lines[i], m, marker))
            continue;
        std::vector<std::string>& block = blocks[m[1]];
        size_t at = i + 1;
        while (at < lines.size() && lines[at].empty())
            ++at;
        for (; at < lines.size() && (lines[at].empty() || lines[at].compare(0, 4, "    ") == 0); ++at)
            block.push_back(lines[at].empty() ? "" : lines[at].substr(4));
        while (!block.empty() && block.back().empty())
            block.pop_back();
    }
    return blocks;
}

// A "$ " line and the output lines under it.
struct Step {
    std::vector<std::string> argv;
    std::vector<std::string> expected;
    std::string text;
};

// Words as the shell splits this README's commands: blanks, and double quotes.
std::vector<std::string> words(const std::string& command)
{
    std::vector<std::string> out;
    std::string word;
    bool quoted = false, inWord = false;
    for (char c : command) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (c == ' ' && !quoted) {
            if (inWord)
                out.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        out.push_back(word);
    return out;
}

// The programs of the checkout are the ones built for this test; the example
// server is the simulated one.
std::vector<Step> steps(const std::vector<std::string>& block)
{
    std::vector<Step> out;
    for (const std::string& line : block) {
        if (line.compare(0, 2, "$ ") != 0) {
            if (!out.empty())
                out.back().expected.push_back(line);
            continue;
        }
        Step step;
        step.text = line.substr(2);
        for (std::string word : words(step.text)) {
            if (word == "build/qzcl")
                word = kQzcl;
            else if (word == "build/tests/simserver/qzcl-simserver")
                word = kSimServer;
            const size_t hub = word.find(kExampleHub);
            if (hub != std::string::npos)
                word.replace(hub, kExampleHub.size(), kLocalHub);
            step.argv.push_back(word);
        }
        out.push_back(step);
    }
    return out;
}

std::vector<std::string> outputLines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(trimRight(line));
    return out;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

Command inCheckout(const Step& step)
{
    Command command(step.argv);
    command.cwd = kCheckout;
    return command;
}

class WalkThrough : public testing::Test {
protected:
    WalkThrough() : sb(UseRig::options()) {}

    std::string log() const { return sb.readFile(kCheckout + "/build/qzcl.log").value_or(""); }

    // Runs one request step: status 0 and the README's lines. A LIST is
    // asked again while the server's devices are still on their way.
    void runRequest(const Step& step)
    {
        SCOPED_TRACE(step.text);
        RunResult result;
        const bool isList = step.argv.size() == 3 && step.argv[2] == "LIST";
        waitUntil(
            [&] {
                result = sb.run(inCheckout(step), 8s);
                return !isList || outputLines(result.out) == step.expected;
            },
            10s);
        EXPECT_EQ(result.status, ExitStatus::code(0)) << result.err;
        EXPECT_EQ(joined(outputLines(result.out)), joined(step.expected)) << "log:\n" << log();
    }

    void daemonTakesPathsFromItsStartingDirectory()
    {
        sb.makeDir(kCheckout + "/tmp");
        Step start;
        start.argv = {kQzcl, "-n", "-c", "tmp/probe.ini", "-l", "tmp/probe.log"};
        ASSERT_EQ(sb.run(inCheckout(start), 8s).status, ExitStatus::code(0));
        const auto pidText = sb.waitForFile(kPidFile, 5s, std::regex(R"(^\d+$)"));
        ASSERT_TRUE(pidText);
        auto daemon = sb.adopt(std::stoi(*pidText));
        const bool here = sb.waitForFile(kCheckout + "/tmp/probe.log", 5s, std::regex("IPC available at ")).has_value();
        EXPECT_EQ(sb.run(Command({kQzcl, "-t", "EXIT"})).out, "OK\n");
        EXPECT_EQ(daemon->wait(8s), ExitStatus::code(0));
        ASSERT_TRUE(here && !sb.exists("/tmp/probe.log")) << "the daemon's relative paths start at /";
        ASSERT_TRUE(waitUntil([&] { return !sb.exists(kPidFile); }, 5s));
    }

    Sandbox sb;
};

} // namespace

TEST_F(WalkThrough, ReadmeCommandsWorkAsWritten)
{
    const auto blocks = markedBlocks(readSource("README.md"));
    for (const char* name : {"server", "server-input", "client", "use", "stop", "daemon"})
        ASSERT_EQ(blocks.count(name), 1u) << "README has no block marked " << name;
    sb.makeDir(kCheckout);
    sb.makeDir(kCheckout + "/build");
    // The README's commands use the copy the set-up verbs make in build/.
    const std::string example = readSource("qzcl.ini");
    ASSERT_FALSE(example.empty());
    sb.writeFile(kCheckout + "/qzcl.ini", example);
    sb.writeFile(kCheckout + "/build/qzcl.ini", example);

    // The simulated server and its disk.
    const auto serverSteps = steps(blocks.at("server"));
    ASSERT_EQ(serverSteps.size(), 1u);
    auto server = sb.spawn(inCheckout(serverSteps[0]));
    for (const std::string& line : serverSteps[0].expected)
        ASSERT_TRUE(server->waitForLine(std::regex("^" + line + "$"), 5s)) << line << server->output(Stream::Err);
    for (const std::string& line : blocks.at("server-input")) {
        const size_t before = occurrences(server->output(), "\nOK\n");
        ASSERT_TRUE(server->writeStdin(line + "\n"));
        ASSERT_TRUE(waitUntil([&] { return occurrences(server->output(), "\nOK\n") > before; }, 5s))
            << line << "\n" << server->output();
    }

    // The client in the foreground.
    const auto clientSteps = steps(blocks.at("client"));
    ASSERT_EQ(clientSteps.size(), 1u);
    auto client = sb.spawn(inCheckout(clientSteps[0]));
    KernelPlayer player(sb, client->pid());
    ASSERT_TRUE(sb.waitForFile(kCheckout + "/build/qzcl.log", 5s, std::regex("IPC available at "))) << client->output();

    const auto useSteps = steps(blocks.at("use"));
    for (const Step& step : useSteps)
        ASSERT_NO_FATAL_FAILURE(runRequest(step));
    // The README shows the used device as this client's.
    ASSERT_EQ(useSteps.back().text, "build/qzcl -t LIST");
    EXPECT_EQ(occurrences(joined(useSteps.back().expected), " (In-use by you)\n"), 1u);
    // Used: the kernel got the disk and enumerates it through the client.
    auto attached = player.waitForAttach(8s);
    ASSERT_TRUE(attached) << log() << server->output();
    kernelside::UsbipKernelStream kernel(std::move(attached->socket), attached->devid, scaledTimeout(5s));
    const auto endpoints = enumerate(kernel);
    ASSERT_TRUE(endpoints) << kernel.error();
    const auto in = findEndpoint(*endpoints, 2, true);
    const auto out = findEndpoint(*endpoints, 2, false);
    ASSERT_TRUE(in && out) << "a disk's bulk pair";
    // The disk as the kernel uses it: 16 MiB, and a block written reads back.
    kernelside::BulkOnlyHost disk(kernel, in->address, out->address);
    const auto capacity = disk.readCapacity();
    ASSERT_TRUE(capacity) << disk.error();
    EXPECT_EQ(capacity->lastLba, 16u * 2048 - 1);
    const std::vector<uint8_t> block = pattern(512, 3);
    ASSERT_TRUE(disk.write(8, block, 512)) << disk.error();
    EXPECT_EQ(disk.read(8, 1, 512), std::optional<std::vector<uint8_t>>(block)) << disk.error();

    const auto stopSteps = steps(blocks.at("stop"));
    ASSERT_EQ(stopSteps.size(), 2u);
    ASSERT_NO_FATAL_FAILURE(runRequest(stopSteps[0]));
    EXPECT_EQ(player.waitForDetach(5s), attached->port) << log();
    ASSERT_NO_FATAL_FAILURE(runRequest(stopSteps[1]));
    EXPECT_EQ(client->wait(8s), ExitStatus::code(0)) << log();
    EXPECT_EQ(player.problems(), std::vector<std::string>());

    // Again as a daemon, from the same directory. A daemon that took the
    // README's relative paths from "/" would write outside the sandbox's
    // private file systems, so that is ruled out first with paths that lead
    // into /tmp from either directory.
    ASSERT_NO_FATAL_FAILURE(daemonTakesPathsFromItsStartingDirectory());
    const auto daemonSteps = steps(blocks.at("daemon"));
    ASSERT_EQ(daemonSteps.size(), 2u);
    const RunResult started = sb.run(inCheckout(daemonSteps[0]), 8s);
    ASSERT_EQ(started.status, ExitStatus::code(0)) << started.err;
    const auto pidText = sb.waitForFile(kPidFile, 5s, std::regex(R"(^\d+$)"));
    ASSERT_TRUE(pidText);
    auto daemon = sb.adopt(std::stoi(*pidText));
    EXPECT_TRUE(waitUntil([&] { return occurrences(log(), "IPC available at ") == 2; }, 5s)) << log();
    ASSERT_NO_FATAL_FAILURE(runRequest(daemonSteps[1]));
    EXPECT_EQ(daemon->wait(8s), ExitStatus::code(0));
    EXPECT_FALSE(sb.exists(kPidFile));
    // The walk-through left the example as it was.
    EXPECT_EQ(sb.readFile(kCheckout + "/qzcl.ini"), std::optional<std::string>(example));
}
