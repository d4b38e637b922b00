// Hostile peers on the network against the real client: answers that name
// ever new servers, and peers that dial the reverse listeners but never log
// in. What they may cost the client is bounded, and servers that do speak
// the protocol still get through.
#include "E2ePaths.h"
#include "E2eText.h"
#include "ReverseRig.h"
#include "Sandbox.h"
#include "SimServerProcess.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;
using namespace sandbox;
using namespace std::chrono_literals;

namespace {

// A number of a running process's status file ("Threads:", "VmRSS:" in
// kB), -1 when it cannot be read.
long statusNumber(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(field.size()));
    return -1;
}

int threadCount(pid_t pid)
{
    return static_cast<int>(statusNumber(pid, "Threads:"));
}

// Open descriptors of a running process, -1 when they cannot be listed.
long descriptorCount(pid_t pid)
{
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return -1;
    long n = 0;
    while (const dirent* entry = ::readdir(dir))
        n += entry->d_name[0] != '.';
    ::closedir(dir);
    return n;
}

struct Rig : ReverseRig {
    // `count` connections to the port from `spread` addresses from
    // 127.0.0.10 on, pinging every `pingMs` (0: idle), for at most `seconds`;
    // `more` are further options of the hostile peer.
    std::shared_ptr<SandboxProcess> attack(int port, int count, int spread, int pingMs, int seconds,
                                           const std::vector<std::string>& more = {})
    {
        std::vector<std::string> argv = {kHostile, "--connect", "127.0.0.1:" + std::to_string(port), "--from",
                                         "127.0.0.10", "--spread", std::to_string(spread), "--count",
                                         std::to_string(count), "--ping-ms", std::to_string(pingMs), "--seconds",
                                         std::to_string(seconds)};
        argv.insert(argv.end(), more.begin(), more.end());
        return sb.spawn(Command(argv));
    }

    // A server the client is to connect to, added as a manual hub.
    std::shared_ptr<SandboxProcess> addHub(const std::string& serial)
    {
        const SimServerProcess server = startSimServer(sb, {"--serial", serial, "--name", serial}, scaledTimeout(5s));
        if (server.port != 0) {
            EXPECT_EQ(request("MANUAL HUB ADD,127.0.0.1:" + std::to_string(server.port)).out, "OK\n");
        }
        return server.process;
    }
};

// The number the attacker's "OPEN n" line gives, -1 without one.
int opened(const SandboxProcess& attacker)
{
    auto line = attacker.waitForLine(std::regex("^OPEN [0-9]+$"), scaledTimeout(10s));
    return line ? std::stoi(line->substr(5)) : -1;
}

}  // namespace

TEST(NetworkBounds, AnswerFloodCostsBoundedThreadsAndLeavesRequestsAndShutDownQuick)
{
    Rig rig;
    // The client's search socket lives on lo's second address.
    RunResult added = rig.sb.run(Command({"ip", "addr", "add", "127.0.0.2/8", "dev", "lo"}));
    ASSERT_EQ(added.status, ExitStatus::code(0)) << added.err;
    // Every answer names another server: 3,000 at 1,000 a second.
    auto responder = rig.sb.spawn(Command({kSimServer, "--mdns", "_qzusb._tcp", "--mdns-flood", "3000"}));
    ASSERT_TRUE(responder->waitForLine(std::regex("^MDNS _qzusb._tcp$"), scaledTimeout(5s)))
        << responder->output(Stream::Err);
    ASSERT_NO_FATAL_FAILURE(rig.startClient(""));
    ASSERT_TRUE(responder->waitForLine(std::regex("^MDNS-QUERY name=_qzusb._tcp.local .*"), scaledTimeout(5s)));

    int peakThreads = 0;
    auto slowestRequest = std::chrono::milliseconds(0);
    const auto floodLimit = std::chrono::steady_clock::now() + scaledTimeout(20s);
    while (!responder->waitForLine(std::regex("^MDNS-FLOOD .*"), 0ms) && std::chrono::steady_clock::now() < floodLimit) {
        peakThreads = std::max(peakThreads, threadCount(rig.client->pid()));
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(rig.request("VERSION").status, ExitStatus::code(0));
        slowestRequest = std::max(slowestRequest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - asked));
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(responder->waitForLine(std::regex("^MDNS-FLOOD .* sent=3000$"), 0ms)) << responder->output();
    // Sixteen found servers (each a connect thread, then a delayed close)
    // beside the client's own threads; without bounds, one per answer.
    EXPECT_LE(peakThreads, 100);
    EXPECT_LT(slowestRequest, scaledTimeout(2s)) << slowestRequest.count() << " ms";
    // Ended at once though the found servers are still being closed.
    const auto signalled = std::chrono::steady_clock::now();
    const std::string log = rig.stopClient();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, scaledTimeout(4s));
    EXPECT_NE(log.find("Auto-find (Bonjour) took 16 servers; this search takes no more"), std::string::npos) << log;
}

TEST(NetworkBounds, PeersThatNeverLogInAreBoundPerAddressAndClosedAtTheLoginDeadline)
{
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startClient("ReverseLookup=1\n"));
    // Twenty connections from one address, each sending a frame every second.
    auto attacker = rig.attack(17600, 20, 1, 1000, 40);
    ASSERT_EQ(opened(*attacker), 20) << attacker->output(Stream::Err);
    // Four may wait for their login at a time: each newer one takes the
    // place of the one that waited longest, so all but the last four are
    // closed at once.
    EXPECT_TRUE(attacker->waitForLine(std::regex("^CLOSED 16$"), scaledTimeout(3s))) << attacker->output();
    // A server from another address is not kept out.
    auto server = rig.dial(17600, "Honest");
    EXPECT_TRUE(server->waitForLine(std::regex("^RECV type=9 .*"), scaledTimeout(5s))) << server->output() << rig.log();
    // Its frames do not keep it alive past the login deadline.
    EXPECT_TRUE(attacker->waitForLine(std::regex("^END open=0 closed=20$"), scaledTimeout(15s)))
        << attacker->output() << rig.log();
    EXPECT_NE(rig.request("LIST").out.find("Honest"), std::string::npos);
    const std::string log = rig.stopClient();
    EXPECT_EQ(occurrences(log, "no login within 10 seconds, closing"), 4u) << log;
    EXPECT_NE(log.find("ReverseLookupService: all 4 places of servers from 127.0.0.10 waiting for their login are "
                       "taken; the one that waited longest gives way"),
              std::string::npos)
        << log;
}

// Peers that never log in, dialling again whenever they are closed, hold
// every place of their address, of their /64 or in all that waits for a
// login: the real server of that address, another host of that /64 or of
// another address still gets in, even one slow to log in.
struct PendingSquat {
    const char* name;
    std::vector<std::string> addresses;  // added to lo
    std::vector<std::string> attack;     // the hostile peer's --connect, --from, --spread, --count
    std::string serverDials;             // whence the server dials in: the address it dials
    std::string givesWay;                // the log's text of the share that was full
    std::string redialMs = "100";        // how soon a closed peer dials again
    std::string loginAnswerMs = "0";     // how long the server takes to answer its login
};

void PrintTo(const PendingSquat& c, std::ostream* os) { *os << c.name; }

class PendingPeers : public testing::TestWithParam<PendingSquat> {};

TEST_P(PendingPeers, GiveWayToTheRealServerOfTheirShare)
{
    const PendingSquat& c = GetParam();
    Rig rig;
    for (const std::string& address : c.addresses) {
        RunResult added = rig.sb.run(Command({"ip", "-6", "addr", "add", address, "dev", "lo", "nodad"}));
        ASSERT_EQ(added.status, ExitStatus::code(0)) << added.err;
    }
    // Dual-stack, so that IPv6 peers reach the listener.
    ASSERT_NO_FATAL_FAILURE(rig.startClient("ReverseLookup=1\n", {"-p"}));
    const int attackSeconds = static_cast<int>(scaledTimeout(60s).count() / 1000);
    std::vector<std::string> argv = {kHostile};
    argv.insert(argv.end(), c.attack.begin(), c.attack.end());
    // Their frames bring in those the listener's full backlog held back, so
    // that the attack holds its places before the server comes.
    for (const std::string& a : {std::string("--ping-ms"), std::string("200"), std::string("--seconds"),
                                 std::to_string(attackSeconds), std::string("--redial-ms"), c.redialMs})
        argv.push_back(a);
    auto attacker = rig.sb.spawn(Command(argv));
    ASSERT_GT(opened(*attacker), 0) << attacker->output(Stream::Err);
    // The attack holds the share before the server comes.
    std::this_thread::sleep_for(scaledTimeout(1s));
    auto server = rig.sb.spawn(Command({kSimServer, "--dial", c.serverDials, "--serial", "Real", "--name", "Real",
                                        "--login-answer-ms", c.loginAnswerMs}));
    EXPECT_TRUE(server->waitForLine(std::regex("^RECV type=9 .*"), scaledTimeout(5s)))
        << server->output() << rig.log();
    EXPECT_TRUE(
        waitUntil([&] { return rig.request("LIST").out.find("Real") != std::string::npos; }, scaledTimeout(5s)));
    ASSERT_TRUE(attacker->signal(SIGTERM));
    attacker->wait(scaledTimeout(5s));
    const std::string log = rig.stopClient();
    EXPECT_NE(log.find(c.givesWay), std::string::npos) << log << "\nattacker:\n" << attacker->output();
}

INSTANTIATE_TEST_SUITE_P(
    NetworkBounds, PendingPeers,
    testing::Values(
        // Four from the server's own address.
        PendingSquat{"OneAddress",
                     {},
                     {"--connect", "127.0.0.1:17600", "--from", "127.0.0.1", "--spread", "1", "--count", "4"},
                     "127.0.0.1:17600",
                     "all 4 places of servers from 127.0.0.1 waiting for their login are taken"},
        // Sixteen from four other hosts of the server's /64.
        PendingSquat{"OneSlash64",
                     {"fd42:0:0:1::10/64", "fd42:0:0:1::11/64", "fd42:0:0:1::12/64", "fd42:0:0:1::13/64",
                      "fd42:0:0:1::20/64"},
                     {"--connect", "[fd42:0:0:1::20]:17600", "--from", "fd42:0:0:1::10", "--spread", "4", "--count",
                      "16"},
                     "[fd42:0:0:1::20]:17600",
                     "all 16 places of servers from the /64 of FD42:0:0:1::20 waiting for their login are taken"},
        // The same peers dialling again at once, and a server that takes
        // two seconds to answer its login: it keeps its one place while the
        // addresses that hold four give way among themselves.
        PendingSquat{"OneSlash64SlowServer",
                     {"fd42:0:0:1::10/64", "fd42:0:0:1::11/64", "fd42:0:0:1::12/64", "fd42:0:0:1::13/64",
                      "fd42:0:0:1::20/64"},
                     {"--connect", "[fd42:0:0:1::20]:17600", "--from", "fd42:0:0:1::10", "--spread", "4", "--count",
                      "16"},
                     "[fd42:0:0:1::20]:17600",
                     "all 16 places of servers from the /64 of FD42:0:0:1::20 waiting for their login are taken; the "
                     "one that waited longest of the address there that holds the most gives way",
                     "10",
                     "2000"},
        // Thirty-two from eight other addresses hold every place.
        PendingSquat{"EightOtherAddressesSlowServer",
                     {},
                     {"--connect", "127.0.0.1:17600", "--from", "127.0.0.10", "--spread", "8", "--count", "32"},
                     "127.0.0.1:17600",
                     "all 32 places of servers waiting for their login are taken; the one that waited longest of "
                     "the address or /64 that holds the most gives way to 127.0.0.1",
                     "10",
                     "2000"}),
    [](const testing::TestParamInfo<PendingSquat>& info) { return info.param.name; });

TEST(NetworkBounds, ReverseListenerOutlivesRunningOutOfDescriptors)
{
#if defined(__SANITIZE_ADDRESS__)
    // The ASan/UBSan build: UBSan's vptr check opens a pipe to see whether
    // memory is readable, so in a client out of descriptors it reports
    // every virtual call as made on an invalid object.
    GTEST_SKIP() << "UBSan's vptr check needs free descriptors";
#endif
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startClient("ReverseLookup=1\n"));
    // Room for the descriptors the client has open now (more in
    // instrumented builds) and a dozen connections, each with a second
    // descriptor while it waits for its login.
    const long own = descriptorCount(rig.client->pid());
    ASSERT_GT(own, 0);
    const rlimit limit{static_cast<rlim_t>(own + 24), static_cast<rlim_t>(own + 24)};
    ASSERT_EQ(::prlimit(rig.client->pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    // Forty peers from forty addresses, within the caps per address and in
    // all, so the descriptors run out first.
    auto attacker = rig.attack(17600, 40, 40, 1000, 120);
    ASSERT_GT(opened(*attacker), 12) << attacker->output(Stream::Err) << rig.log() << rig.client->output(Stream::Err);
    ASSERT_TRUE(waitUntil([&] { return rig.log().find("Error 24 for reverse socket accept") != std::string::npos; },
                          scaledTimeout(5s)))
        << rig.log();
    // Each taken peer is closed at its login deadline, which lets the
    // listener take the next ones: about a dozen every ten seconds, so some
    // 40 seconds for the lot, with room for a loaded machine.
    ASSERT_TRUE(attacker->waitForLine(std::regex("^END open=0 .*"), scaledTimeout(90s)))
        << attacker->output() << rig.log();
    auto server = rig.dial(17600, "Honest");
    EXPECT_TRUE(server->waitForLine(std::regex("^RECV type=9 .*"), scaledTimeout(5s))) << server->output() << rig.log();
    const std::string log = rig.stopClient();
    // Once per spell without descriptors, not once per try: each spell ends
    // in one "accepts servers again" (the last may not have ended), while
    // the tries of a spell waiting for a login deadline are many. How many
    // spells there are depends on how the peers' deadlines fall.
    const size_t logged = occurrences(log, "Error 24 for reverse socket accept");
    const size_t ended = occurrences(log, "ReverseLookupService accepts servers again");
    EXPECT_GE(logged, 1u);
    EXPECT_GE(ended, 1u) << log;
    EXPECT_LE(logged, ended + 1) << log;
}

TEST(NetworkBounds, IdlePeersDoNotHoldUpATlsServerDiallingIn)
{
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startClient("SSLReverseLookup=1\n"));
    // Twenty peers from twenty addresses that never start their handshake.
    auto attacker = rig.attack(17599, 20, 20, 0, 40);
    ASSERT_EQ(opened(*attacker), 20) << attacker->output(Stream::Err);
    auto server = rig.dial(17599, "Secure", "server");
    EXPECT_TRUE(server->waitForLine(std::regex("^RECV type=9 .*"), scaledTimeout(5s))) << server->output() << rig.log();
    // Each handshake ends at its own deadline.
    EXPECT_TRUE(attacker->waitForLine(std::regex("^END open=0 closed=20$"), scaledTimeout(15s)))
        << attacker->output() << rig.log();
    rig.stopClient();
}

TEST(NetworkBounds, ServersPastTheConnectionCapAreNotConnected)
{
    Rig rig;
    // 300 hubs, each another address with nothing listening: refused at once,
    // so each connection lives the three seconds of its delayed close.
    std::string hubs;
    for (int i = 0; i < 300; ++i)
        hubs += (i ? "," : "") + std::string("127.1.") + std::to_string(i / 250) + "." + std::to_string(1 + i % 250) +
                ":7573";
    rig.sb.writeFile(kConfig, "[General]\nLanguage=EN-US\n[Settings]\nManualHubs=" + hubs + "\n");
    rig.client = rig.sb.spawn(Command({kQzcl, "-c", kConfig, "-l", kLog}));
    ASSERT_TRUE(waitUntil([&] { return rig.log().find("256 connections are open; server ") != std::string::npos; },
                          scaledTimeout(10s)))
        << rig.log();
    EXPECT_EQ(occurrences(rig.log(), "connections are open"), 1u) << "once per spell of refusals";
    EXPECT_EQ(rig.request("VERSION").status, ExitStatus::code(0));
    const auto signalled = std::chrono::steady_clock::now();
    rig.stopClient();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, scaledTimeout(5s));
}

// Every host of an IPv6 LAN shares its /64: one host that holds all its own
// places leaves room for the others.
TEST(NetworkBounds, OneIPv6HostLeavesRoomForAnotherHostOfItsSlash64)
{
    Rig rig;
    for (const char* address : {"fd42:0:0:1::10/64", "fd42:0:0:1::20/64"}) {
        RunResult added = rig.sb.run(Command({"ip", "-6", "addr", "add", address, "dev", "lo", "nodad"}));
        ASSERT_EQ(added.status, ExitStatus::code(0)) << added.err;
    }
    // Dual-stack, so that IPv6 peers reach the listener.
    ASSERT_NO_FATAL_FAILURE(rig.startClient("ReverseLookup=1\n", {"-p"}));
    // Nine servers from one address that log in, each dialling again soon
    // after it is refused: it holds the eight places of its address.
    const int attackSeconds = static_cast<int>(scaledTimeout(60s).count() / 1000);
    auto attacker = rig.sb.spawn(Command({kHostile, "--connect", "[fd42:0:0:1::10]:17600", "--from", "fd42:0:0:1::10",
                                          "--count", "9", "--ping-ms", "1000", "--seconds",
                                          std::to_string(attackSeconds), "--login", "1", "--redial-ms", "100"}));
    size_t mostHeld = 0;
    auto held = [&] {
        const size_t n = occurrences(rig.request("LIST").out, "HOSTILE-");
        mostHeld = std::max(mostHeld, n);
        return n;
    };
    ASSERT_TRUE(waitUntil([&] { return held() >= 8; }, scaledTimeout(20s))) << attacker->output() << rig.log();
    // Another host of the /64 dials in (its source is the address it dials).
    auto server = rig.sb.spawn(
        Command({kSimServer, "--dial", "[fd42:0:0:1::20]:17600", "--serial", "Neighbour", "--name", "Neighbour"}));
    EXPECT_TRUE(server->waitForLine(std::regex("^RECV type=9 .*"), scaledTimeout(5s))) << server->output() << rig.log();
    EXPECT_TRUE(waitUntil([&] { return rig.request("LIST").out.find("Neighbour") != std::string::npos; },
                          scaledTimeout(5s)));
    for (int i = 0; i < 5; ++i)
        held();
    EXPECT_EQ(mostHeld, 8u) << "one address keeps its own bound";
    ASSERT_TRUE(attacker->signal(SIGTERM));
    attacker->wait(scaledTimeout(5s));
    const std::string log = rig.stopClient();
    EXPECT_NE(log.find("ReverseLookupService refused FD42:0:0:1::10: too many servers from there"), std::string::npos)
        << log;
}

// Peers that log in as ever new servers, or log in and hang up at once, from
// one address or many, while the user's own hub and a server dialling in
// from elsewhere must still be connected, and what the attack made the client
// hold is given back once it ends.
struct LoggedInAttack {
    const char* name;
    int count;
    int spread;
    std::vector<std::string> options;
    size_t heldAtMost;  // servers of the attacker the client lists at once
    bool fills;         // the attack holds heldAtMost before the others come
    // Not when the attacker holds the listeners' whole share: a dialled-in
    // server cannot be told from its servers then, only the user's hub.
    bool dialledInGetsIn;
};

void PrintTo(const LoggedInAttack& c, std::ostream* os) { *os << c.name; }

class LoggedInPeers : public testing::TestWithParam<LoggedInAttack> {};

TEST_P(LoggedInPeers, KeepNeitherTheUsersHubNorADiallingServerOut)
{
    const LoggedInAttack& c = GetParam();
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startClient("ReverseLookup=1\n"));
    const int startThreads = threadCount(rig.client->pid());
    const long startDescriptors = descriptorCount(rig.client->pid());
    // It lasts until it is ended below, however slowly an instrumented build runs.
    const int attackSeconds = static_cast<int>(scaledTimeout(120s).count() / 1000);
    auto attacker = rig.attack(17600, c.count, c.spread, 1000, attackSeconds, c.options);
    ASSERT_GE(opened(*attacker), 0) << attacker->output(Stream::Err);
    size_t mostHeld = 0;
    auto held = [&] {
        const size_t n = occurrences(rig.request("LIST").out, "HOSTILE-");
        mostHeld = std::max(mostHeld, n);
        return n;
    };
    // The attack under way: as many of its servers as it may have listed, or
    // for one that hangs up, a few seconds of it. An instrumented build on a
    // loaded machine logs them in more slowly than they come, so how many it
    // reaches in time is not asserted; the bound below is.
    if (c.fills) {
        waitUntil([&] { return held() >= c.heldAtMost; }, scaledTimeout(20s));
        EXPECT_GT(mostHeld, 0u) << rig.log();
    } else {
        std::this_thread::sleep_for(3s);
    }
    auto hub = rig.addHub("Mine");
    EXPECT_TRUE(hub->waitForLine(std::regex("^RECV type=9 .*"), scaledTimeout(5s))) << hub->output() << rig.log();
    std::shared_ptr<SandboxProcess> dialling;
    if (c.dialledInGetsIn) {
        dialling = rig.dial(17600, "Honest");
        EXPECT_TRUE(dialling->waitForLine(std::regex("^RECV type=9 .*"), scaledTimeout(5s)))
            << dialling->output() << rig.log();
    }
    for (int i = 0; i < 5; ++i)
        held();
    EXPECT_LE(mostHeld, c.heldAtMost);
    // The attack ends: its sockets close with it.
    ASSERT_TRUE(attacker->signal(SIGTERM));
    attacker->wait(scaledTimeout(5s));
    // Back near the start: the two servers that stay hold a socket and four
    // threads each.
    EXPECT_TRUE(waitUntil(
        [&] {
            return threadCount(rig.client->pid()) <= startThreads + 10 &&
                   descriptorCount(rig.client->pid()) <= startDescriptors + 4;
        },
        scaledTimeout(15s)))
        << threadCount(rig.client->pid()) << " threads (" << startThreads << " at the start), "
        << descriptorCount(rig.client->pid()) << " descriptors (" << startDescriptors << ")";
    const std::string list = rig.request("LIST").out;
    EXPECT_NE(list.find("Mine"), std::string::npos) << list;
    if (c.dialledInGetsIn) {
        EXPECT_NE(list.find("Honest"), std::string::npos) << list;
    }
    rig.stopClient();
}

INSTANTIATE_TEST_SUITE_P(
    NetworkBounds, LoggedInPeers,
    testing::Values(
        // Per address after the login too.
        LoggedInAttack{"FromOneAddress", 40, 1, {"--login", "1", "--redial-ms", "100"}, 8, true, true},
        // Listeners and auto-find share part of the table; the rest is the user's.
        LoggedInAttack{"FromManyAddresses", 400, 40, {"--login", "1", "--redial-ms", "100"}, 160, true, false},
        // Dead connections give their slots back at once.
        LoggedInAttack{
            "HangingUpAtOnce", 8, 2, {"--login", "1", "--hang-up-ms", "20", "--redial-ms", "10"}, 16, false, true}),
    [](const testing::TestParamInfo<LoggedInAttack>& info) { return info.param.name; });

TEST(NetworkBounds, IdlePeersFromManyAddressesGiveWayToAServerThatLogsIn)
{
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startClient("ReverseLookup=1\n"));
    // One peer from each of 40 addresses that never logs in, dialling again
    // soon after it is closed: every place of servers waiting for their
    // login is taken. Its frames bring in those the listener's full backlog
    // held back.
    auto attacker = rig.attack(17600, 40, 40, 1000, 30, {"--redial-ms", "500"});
    ASSERT_EQ(opened(*attacker), 40) << attacker->output(Stream::Err);
    const std::string givesWay = "ReverseLookupService: all 32 places of servers waiting for their login are taken; "
                                 "the one that waited longest of the address or /64 that holds the most gives way to ";
    ASSERT_TRUE(waitUntil([&] { return rig.log().find(givesWay) != std::string::npos; }, scaledTimeout(5s)))
        << rig.log();
    // Without giving way, the places free only at the login deadline and the
    // peers take them again at once.
    auto server = rig.dial(17600, "Honest");
    EXPECT_TRUE(server->waitForLine(std::regex("^RECV type=9 .*"), scaledTimeout(5s))) << server->output() << rig.log();
    EXPECT_TRUE(waitUntil([&] { return rig.request("LIST").out.find("Honest") != std::string::npos; },
                          scaledTimeout(5s)));
    rig.stopClient();
}

TEST(NetworkBounds, ServersDiallingInOverAndOverLeaveNoMemoryBehind)
{
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startClient("ReverseLookup=1\n"));
    const pid_t pid = rig.client->pid();
    const int startThreads = threadCount(pid);
    // Servers that log in and hang up at once, 32 at a time, for `seconds`;
    // returns how many dialled in, once the client's threads are back.
    auto dialInAndHangUp = [&](int seconds) -> long {
        auto attacker =
            rig.attack(17600, 32, 4, 0, seconds, {"--login", "1", "--hang-up-ms", "20", "--redial-ms", "10"});
        auto dials = attacker->waitForLine(std::regex("^DIALS [0-9]+$"), scaledTimeout(20s));
        EXPECT_TRUE(dials) << attacker->output();
        EXPECT_TRUE(waitUntil([&] { return threadCount(pid) <= startThreads + 2; }, scaledTimeout(15s)))
            << threadCount(pid) << " threads (" << startThreads << " at the start)";
        return dials ? std::stol(dials->substr(6)) : 0;
    };
    // The first round takes the allocator to the peak such churn needs.
    dialInAndHangUp(4);
    const long warmKb = statusNumber(pid, "VmRSS:");
    ASSERT_GT(warmKb, 0);
    // The figure judged is memory per dial-in made, whatever the machine's
    // speed. The connections' threads used to keep the library's log state
    // of each thread that logged (some 1.5 kB a connection here) until the
    // client ended; the bound is a third of that. Besides its churn of under
    // 0.1 kB a dial-in, the resident size of a sound client moves by up to
    // about 128 kB on its own (the allocator keeps or gives back the top of
    // its heap; 12 to 104 kB seen over 500 dial-ins). From 400 dial-ins the
    // bound (200 kB) clears that, and the old fault (600 kB) is three times
    // the bound: the floor. Rounds go on until it is reached, at most four.
    constexpr long kMeaningfulDialIns = 400;
    long dialled = 0;
    for (int round = 0; round < 4 && dialled < kMeaningfulDialIns; ++round)
        dialled += dialInAndHangUp(5);
    const long grownKb = statusNumber(pid, "VmRSS:") - warmKb;
    std::printf("%ld servers dialled in; resident memory grew by %ld kB\n", dialled, grownKb);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Instrumented builds hold freed memory back on purpose, so only the
    // plain build's figures mean anything.
    EXPECT_GE(dialled, kMeaningfulDialIns) << "too few dial-ins for the figure to tell";
    EXPECT_LT(grownKb, dialled / 2) << dialled << " servers dialled in";
#else
    EXPECT_GT(dialled, 0);
#endif
    EXPECT_EQ(rig.request("VERSION").status, ExitStatus::code(0));
    rig.stopClient();
}

TEST(NetworkBounds, ServersDiallingInWhenNoThreadCanBeStartedEndTheirConnectionsNotTheClient)
{
    Rig rig;
    // A close that found no thread is tried again at the next refresh.
    ASSERT_NO_FATAL_FAILURE(rig.startClient("ReverseLookup=1\nAutoRefreshLookupPeriod=2\n"));
    const pid_t pid = rig.client->pid();
    const int startThreads = threadCount(pid);
    const long startDescriptors = descriptorCount(pid);
    // Each new thread maps its stack, so an address space with room for
    // about ten stacks of 8 MiB makes thread starts fail while small
    // allocations still succeed. Root is bound by this limit too.
    const long sizeKb = statusNumber(pid, "VmSize:");
    ASSERT_GT(sizeKb, 0);
    rlimit old{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_AS, nullptr, &old), 0) << std::strerror(errno);
    const rlimit tight{static_cast<rlim_t>(sizeKb) * 1024 + (80u << 20), old.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &tight, nullptr), 0) << std::strerror(errno);
    const int attackSeconds = static_cast<int>(scaledTimeout(60s).count() / 1000);
    auto attacker = rig.attack(17600, 160, 20, 1000, attackSeconds, {"--login", "1", "--redial-ms", "100"});
    ASSERT_GE(opened(*attacker), 0) << attacker->output(Stream::Err);
    const bool failed = waitUntil(
        [&] { return !rig.client->running() || rig.log().find("no thread could be started") != std::string::npos; },
        scaledTimeout(15s));
    // It used to end here, its last words only on standard error.
    ASSERT_TRUE(rig.client->running()) << rig.client->output(Stream::Err);
    // The client driver, started on the main loop by the first use request,
    // fails alone too. The request goes through the FIFO endpoint, which
    // needs no thread of its own for it (the socket's would find none).
    const std::string driverFailed = "The client driver cannot start: no thread could be started";
    bool driverFailedAlone = false;
    for (int i = 0; i < 3 && !driverFailedAlone && rig.client->running(); ++i) {
        rig.sb.run(Command({"sh", "-c", "printf 'USE,5\\n' > /tmp/qzclient && cat /tmp/qzclient_response"}),
                   scaledTimeout(8s));
        driverFailedAlone = rig.log().find(driverFailed) != std::string::npos;
    }
    ASSERT_TRUE(rig.client->running()) << rig.client->output(Stream::Err);
    ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &old, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(attacker->signal(SIGTERM));
    attacker->wait(scaledTimeout(5s));
    EXPECT_TRUE(failed) << rig.log();
    EXPECT_TRUE(driverFailedAlone) << rig.log();
    ASSERT_EQ(rig.request("LIST").status, ExitStatus::code(0)) << rig.log() << rig.client->output(Stream::Err);
    // Other parts may have logged that no thread could be started first.
    EXPECT_TRUE(waitUntil(
        [&] {
            return std::regex_search(
                rig.log(), std::regex("Server [^\n]*: no thread could be started[^\n]*; closing connection [0-9]+\n"));
        },
        5s))
        << rig.log();
    // Every connection of the attack ends, those without threads too.
    EXPECT_TRUE(waitUntil(
        [&] { return threadCount(pid) <= startThreads && descriptorCount(pid) <= startDescriptors; },
        scaledTimeout(10s)))
        << threadCount(pid) << " threads (" << startThreads << " at the start), " << descriptorCount(pid)
        << " descriptors (" << startDescriptors << ")";
    auto server = rig.dial(17600, "Honest");
    EXPECT_TRUE(server->waitForLine(std::regex("^RECV type=9 .*"), scaledTimeout(10s))) << server->output() << rig.log();
    rig.stopClient();
}

// No thread can be had for the listener when "REVERSE ON" comes (the client
// has room for one more thread, which the request's own takes): the answer
// says the listener did not start and the status says off, though the
// setting is saved on. Once threads can be had again, "REVERSE ON" starts it
// whatever the setting reads, and so does the next lookup refresh.
TEST(NetworkBounds, AListenerThatFoundNoThreadIsReportedAndStartedAgain)
{
    struct Case {
        const char* name;
        std::string general;
        bool askAgain;  // "REVERSE ON" once threads can be had; else the refresh
    };
    for (const Case& c : {Case{"AskedAgain", "", true}, Case{"Refreshed", "AutoRefreshLookupPeriod=1\n", false}}) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_NO_FATAL_FAILURE(rig.startClient(c.general));
        const pid_t pid = rig.client->pid();
        // Idle requests hold eight request threads, and with them every stack
        // the C library kept from ended threads; the limit then leaves room
        // for one more stack of 8 MiB and small allocations.
        const int startThreads = threadCount(pid);
        auto holder = rig.sb.spawn(Command({kHostile, "--unix-hold", "/tmp/qzclient_ipc/socket", "8", "4"}));
        ASSERT_TRUE(holder->waitForLine("HELD 8", scaledTimeout(3s))) << holder->output();
        ASSERT_TRUE(waitUntil([&] { return threadCount(pid) >= startThreads + 8; }, scaledTimeout(3s)));
        const long sizeKb = statusNumber(pid, "VmSize:");
        ASSERT_GT(sizeKb, 0);
        rlimit old{};
        ASSERT_EQ(::prlimit(pid, RLIMIT_AS, nullptr, &old), 0) << std::strerror(errno);
        const rlimit tight{static_cast<rlim_t>(sizeKb) * 1024 + (10u << 20), old.rlim_max};
        ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &tight, nullptr), 0) << std::strerror(errno);
        const std::string refused = rig.request("REVERSE ON").out;
        const std::string listed = rig.request("LIST").out;
        ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &old, nullptr), 0) << std::strerror(errno);
        EXPECT_EQ(refused, "ERROR: The lookup could not be started, see the log\n") << rig.log();
        EXPECT_NE(listed.find("Reverse Lookup currently off"), std::string::npos) << listed;
        EXPECT_EQ(rig.request("CONFIG_READ_BOOL,/General/ReverseLookup").out, "TRUE\n");

        if (c.askAgain) {
            EXPECT_EQ(rig.request("REVERSE ON").out, "OK\n");
        }
        EXPECT_TRUE(waitUntil(
            [&] { return rig.request("LIST").out.find("Reverse Lookup currently on") != std::string::npos; },
            scaledTimeout(5s)));
        auto server = rig.dial(17600, "Honest");
        EXPECT_TRUE(server->waitForLine(std::regex("^RECV type=9 .*"), scaledTimeout(10s)))
            << server->output() << rig.log();
        rig.stopClient();
    }
}
