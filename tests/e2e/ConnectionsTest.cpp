// Server connections as a user meets them: the real client and the simulated
// server program, both inside a sandbox.
#include "E2ePaths.h"
#include "E2eText.h"
#include "Sandbox.h"
#include "SimServerProcess.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace e2e;
using namespace sandbox;
using namespace std::chrono_literals;

namespace {

// 64 bytes, one more than the login's host field holds; with dots, so the
// client takes it as the full name without a look-up.
const std::string kLongHostname = "a-rather-long-host-name.of-sixty-four-bytes.in-the-sandbox.test1";

std::string configWithHubs(const std::vector<int>& ports)
{
    std::string hubs;
    for (int port : ports)
        hubs += (hubs.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(port);
    return "[General]\nLanguage=EN-US\n[Settings]\nManualHubs=" + hubs + "\n[Transport]\nPingInterval=1\n";
}

// A zero-terminated field of the login; empty when it has no terminator.
std::string loginField(const std::vector<uint8_t>& data, size_t at)
{
    if (data.size() < at + 64)
        return "<short>";
    std::string field(reinterpret_cast<const char*>(data.data() + at), 64);
    const size_t end = field.find('\0');
    return end == std::string::npos ? "<unterminated>" : field.substr(0, end);
}

// What the client takes as the full name of the user it runs as.
std::string accountFullName()
{
    const passwd* pw = ::getpwuid(::getuid());
    std::string gecos = pw != nullptr && pw->pw_gecos != nullptr ? pw->pw_gecos : "";
    return gecos.substr(0, gecos.find(','));
}

std::string accountLoginName()
{
    const passwd* pw = ::getpwuid(::getuid());
    return pw != nullptr ? pw->pw_name : "";
}

// Index in the server's output of the first RECV line of the type after `from`.
size_t recvAfter(const SandboxProcess& server, int type, size_t from)
{
    return server.output().find("RECV type=" + std::to_string(type) + " ", from);
}

}  // namespace

struct LoginCase {
    const char* name;
    std::optional<std::string> sudoUser;
};

void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class Login : public testing::TestWithParam<LoginCase> {};

TEST_P(Login, ManualHubIsLoggedIntoThenReadiedAndPinged)
{
    const LoginCase& c = GetParam();
    Options options;
    options.hostname = kLongHostname;
    Sandbox sb(options);
    SimServerProcess server = startSimServer(sb);
    ASSERT_NE(server.port, 0);
    sb.writeFile(kConfig, configWithHubs({server.port}));

    Command command({kQzcl, "-c", kConfig, "-l", kLog});
    if (c.sudoUser)
        command.env.push_back("SUDO_USER=" + *c.sudoUser);
    const auto started = std::chrono::steady_clock::now();
    auto client = sb.spawn(command);

    auto login = server.process->waitForLine(std::regex("^RECV type=0 .*"), 6s);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(login) << server.process->output() << "\nlog: " << sb.readFile(kLog).value_or("(none)");
    // The manual hubs are read one second after start-up.
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LE(elapsed, scaledTimeout(4s));

    std::smatch m;
    ASSERT_TRUE(std::regex_search(*login, m, std::regex(" len=([0-9]+) .*data=([0-9a-f]*)$"))) << *login;
    EXPECT_EQ(m[1], "128");
    const auto data = unhex(m[2]);
    const std::string user = c.sudoUser && !c.sudoUser->empty()
                                 ? *c.sudoUser + " (" + *c.sudoUser + ")"
                                 : accountFullName() + " (" + accountLoginName() + ")";
    EXPECT_EQ(loginField(data, 0), user);
    EXPECT_EQ(loginField(data, 64), kLongHostname.substr(0, 63));

    // The simulated server acknowledges at once; the ready message follows,
    // and pings go on after it.
    ASSERT_TRUE(server.process->waitForLine(std::regex("^RECV type=9 .*"), 3s));
    const size_t ready = recvAfter(*server.process, 9, 0);
    EXPECT_TRUE(waitUntil([&] { return recvAfter(*server.process, 10, ready) != std::string::npos; }, 3s));

    ASSERT_TRUE(client->signal(SIGTERM));
    EXPECT_EQ(client->wait(5s), ExitStatus::code(0)) << client->output(Stream::Err);
}

INSTANTIATE_TEST_SUITE_P(Connections, Login,
                         testing::Values(LoginCase{"SudoUserSet", std::string("alice")},
                                         LoginCase{"SudoUserEmpty", std::string("")},
                                         LoginCase{"SudoUserUnset", std::nullopt}),
                         [](const testing::TestParamInfo<LoginCase>& info) { return info.param.name; });

TEST(Connections, SigtermClosesEveryConnectionAndExits)
{
    Sandbox sb;
    SimServerProcess first = startSimServer(sb);
    SimServerProcess second = startSimServer(sb);
    ASSERT_NE(first.port, 0);
    ASSERT_NE(second.port, 0);
    sb.writeFile(kConfig, configWithHubs({first.port, second.port}));
    auto client = sb.spawn(Command({kQzcl, "-c", kConfig, "-l", kLog}));
    for (auto* server : {&first, &second})
        ASSERT_TRUE(server->process->waitForLine(std::regex("^RECV type=9 .*"), 6s))
            << server->process->output() << "\nlog: " << sb.readFile(kLog).value_or("(none)");

    ASSERT_TRUE(client->signal(SIGTERM));
    EXPECT_EQ(client->wait(8s), ExitStatus::code(0)) << client->output(Stream::Err);
    for (auto* server : {&first, &second}) {
        EXPECT_TRUE(server->process->waitForLine("DISCONNECTED conn=1", 2s)) << server->process->output();
        // Closed by the client, not lost: no frame error on the way.
        EXPECT_EQ(server->process->output().find("ERROR"), std::string::npos) << server->process->output();
    }
}

// A line logged on a connection's thread right after it queued an event
// reaches the log file at once, not with some later event of the main loop.
TEST(Connections, ConnectionThreadLogLineIsWrittenPromptly)
{
    Sandbox sb;
    SimServerProcess server = startSimServer(sb);
    ASSERT_NE(server.port, 0);
    // Reported back to back: devices (queued to the main loop), then a
    // record too short to read (logged by the receiving thread).
    for (int address = 1; address <= 9; ++address)
        ASSERT_TRUE(server.process->writeStdin("device add " + std::to_string(address) +
                                               (address == 9 ? " len=10\n" : "\n")));
    ASSERT_TRUE(waitUntil([&] { return occurrences(server.process->output(), "\nOK\n") == 9; }, 2s))
        << server.process->output();
    sb.writeFile(kConfig, "[General]\nLanguage=EN-US\n[Settings]\nManualHubs=127.0.0.1:" +
                              std::to_string(server.port) + "\n");
    auto client = sb.spawn(Command({kQzcl, "-c", kConfig, "-l", kLog}));
    ASSERT_TRUE(server.process->waitForLine(std::regex("^RECV type=9 .*"), 6s))
        << server.process->output() << "\nlog: " << sb.readFile(kLog).value_or("(none)");

    const std::string tooShort = "ERROR :Connection 1: device record too short\n";
    auto count = [&] { return occurrences(sb.readFile(kLog).value_or(""), tooShort); };
    // The wake-up is a race each time, so the report is repeated.
    for (size_t round = 1; round <= 10; ++round) {
        if (round > 1) {
            ASSERT_TRUE(server.process->writeStdin("device report\n"));
        }
        ASSERT_TRUE(waitUntil([&] { return count() == round; }, 2s))
            << "round " << round << ", log: " << sb.readFile(kLog).value_or("(none)");
    }

    ASSERT_TRUE(client->signal(SIGTERM));
    EXPECT_EQ(client->wait(5s), ExitStatus::code(0)) << client->output(Stream::Err);
}
