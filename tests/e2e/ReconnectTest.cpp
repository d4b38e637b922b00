// A server that goes away is found again: the next refresh of the lookups
// connects to it as a new connection.
#include "E2ePaths.h"
#include "Sandbox.h"
#include "SimServerProcess.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <ctime>
#include <regex>
#include <string>

using namespace e2e;
using namespace sandbox;
using namespace std::chrono_literals;

namespace {

struct Running {
    std::shared_ptr<SandboxProcess> server;
    std::shared_ptr<SandboxProcess> client;
};

// A client with short ping and refresh periods, logged in to one server.
Running startLoggedIn(Sandbox& sb)
{
    Running r;
    const SimServerProcess started = startSimServer(sb);
    r.server = started.process;
    if (started.port == 0)
        return r;
    sb.writeFile(kConfig, "[General]\nAutoRefreshLookupPeriod=2\n[Settings]\nManualHubs=127.0.0.1:" +
                              std::to_string(started.port) + "\n[Transport]\nPingInterval=1\nPingTimeout=3\n");
    r.client = sb.spawn(Command({kQzcl, "-c", kConfig, "-l", kLog}));
    EXPECT_TRUE(r.server->waitForLine(std::regex("^RECV type=9 .*conn=1 "), 6s))
        << r.server->output() << "\nlog: " << sb.readFile(kLog).value_or("(none)");
    return r;
}

void stop(Running& r)
{
    ASSERT_TRUE(r.client->signal(SIGTERM));
    EXPECT_EQ(r.client->wait(8s), ExitStatus::code(0)) << r.client->output(Stream::Err);
}
}  // namespace

struct GoneCase {
    const char* name;
    const char* command;     // what the server does to the first connection
    const char* logLine;     // what the client logs about it ("" for nothing in particular)
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class ServerGone : public testing::TestWithParam<GoneCase> {};

TEST_P(ServerGone, NextRefreshConnectsAgainAsANewConnection)
{
    const GoneCase& c = GetParam();
    Sandbox sb;
    Running r = startLoggedIn(sb);
    ASSERT_TRUE(r.client);

    r.server->writeStdin(std::string(c.command) + "\n");
    ASSERT_TRUE(r.server->waitForLine("DISCONNECTED conn=1", 10s)) << r.server->output();
    if (*c.logLine) {
        EXPECT_TRUE(sb.waitForFile(kLog, 2s, std::regex(c.logLine))) << sb.readFile(kLog).value_or("");
    }
    r.server->writeStdin("silent off\n");

    // Logged in again, on the server's second connection.
    EXPECT_TRUE(r.server->waitForLine(std::regex("^RECV type=9 .*conn=2 "), 8s))
        << r.server->output() << "\nlog: " << sb.readFile(kLog).value_or("(none)");
    stop(r);
}

INSTANTIATE_TEST_SUITE_P(
    Connections, ServerGone,
    testing::Values(GoneCase{"Silent", "silent on", "Server ping timeout, shutting down connection [0-9]+"},
                    GoneCase{"Closed", "close", ""}),
    [](const testing::TestParamInfo<GoneCase>& info) { return info.param.name; });

TEST(Connections, TimeRequestIsAnsweredWithCurrentUtcSeconds)
{
    Sandbox sb;
    Running r = startLoggedIn(sb);
    ASSERT_TRUE(r.client);
    const long before = static_cast<long>(std::time(nullptr));
    r.server->writeStdin("time-request\n");
    auto answer = r.server->waitForLine(std::regex("^RECV type=15 .*"), 5s);
    const long after = static_cast<long>(std::time(nullptr));
    ASSERT_TRUE(answer) << r.server->output();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*answer, m, std::regex("data=([0-9a-f]*)$"))) << *answer;
    const std::string hex = m[1];
    ASSERT_GE(hex.size(), 8u) << *answer;
    // The first four data bytes, little-endian.
    long seconds = 0;
    for (int i = 3; i >= 0; --i)
        seconds = seconds * 256 + std::stol(hex.substr(static_cast<size_t>(i) * 2, 2), nullptr, 16);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    stop(r);
}
