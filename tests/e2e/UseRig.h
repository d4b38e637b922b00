#pragma once

// The real client, the simulated server program and the test as the kernel,
// all in one sandbox: the parts every end-to-end test of using a device needs.
#include "E2ePaths.h"
#include "E2eText.h"
#include "KernelPlayer.h"
#include "Sandbox.h"
#include "SimServerProcess.h"
#include "UsbipKernelStream.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace userig {

using namespace e2e;
using namespace std::chrono_literals;

// A message the simulated server reported receiving.
struct Received {
    uint64_t handle = 0;
    uint32_t address = 0;
    std::vector<uint8_t> data;
    std::chrono::steady_clock::time_point seen;
};

class UseRig {
public:
    UseRig() : sb(options()) {}
    explicit UseRig(const sandbox::Options& o) : sb(o) {}

    static sandbox::Options options()
    {
        sandbox::Options o;
        o.vhciDevice = true;
        o.vhciFifos = true;
        return o;
    }

    // The server, with login-ack options such as {"--name", "Lab"}.
    void startServer(std::vector<std::string> arguments)
    {
        std::vector<std::string> all = {"--hex-limit", "64"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        const SimServerProcess started = startSimServer(sb, all);
        server = started.process;
        port = started.port;
    }

    // The client with the server as its manual hub and `extra` appended to
    // its configuration; returns once the client is ready on the connection.
    void startClient(const std::string& extra = "")
    {
        startClientWithConfig("[General]\nLanguage=EN-US\n[Settings]\nManualHubs=127.0.0.1:" + std::to_string(port) +
                              "\n" + extra);
    }

    // The client with exactly this configuration and further options; returns
    // once the client is ready on a connection to the server.
    void startClientWithConfig(const std::string& configText, const std::vector<std::string>& options = {})
    {
        sb.writeFile(configPath, configText);
        std::vector<std::string> argv = {kQzcl, "-c", configPath, "-l", kLog};
        argv.insert(argv.end(), options.begin(), options.end());
        client = sb.spawn(sandbox::Command(argv));
        player = std::make_unique<sandbox::KernelPlayer>(sb, client->pid(), heldHighSpeedPorts);
        ASSERT_TRUE(server->waitForLine(std::regex("^RECV type=9 .*"), 6s)) << diagnostics();
    }

    // The reply once the client lists `product`, so requests can name it.
    bool waitForListing(const std::string& text)
    {
        return sandbox::waitUntil([&] { return request("LIST").out.find(text) != std::string::npos; }, 5s);
    }

    sandbox::RunResult request(const std::string& text)
    {
        return sb.run(sandbox::Command({kQzcl, "-t", text}), 8s);
    }

    // One command to the server; true when it replied "OK".
    bool command(const std::string& text)
    {
        const size_t before = server->output().size();
        if (!server->writeStdin(text + "\n"))
            return false;
        std::optional<bool> ok;
        sandbox::waitUntil(
            [&] {
                const std::string out = server->output();
                size_t at = out.rfind('\n', before == 0 ? 0 : before - 1);
                at = at == std::string::npos ? 0 : at + 1;
                while (const auto line = nextLine(out, at)) {
                    if (*line == "OK" || line->compare(0, 3, "ERR") == 0) {
                        ok = *line == "OK";
                        return true;
                    }
                }
                return false;
            },
            5s);
        return ok.value_or(false);
    }

    // The next message of the type that the server received after the last
    // one taken here.
    std::optional<Received> received(int type, std::chrono::milliseconds timeout = 5s)
    {
        const std::regex pattern("^RECV type=" + std::to_string(type) +
                                 " handle=([0-9]+) address=([0-9]+) .* data=([0-9a-f]*)(\\.\\.\\.)?$");
        std::optional<Received> found;
        sandbox::waitUntil(
            [&] {
                const std::string out = server->output();
                size_t at = taken_[type];
                while (const auto line = nextLine(out, at)) {
                    std::smatch m;
                    if (line->compare(0, 5, "RECV ") == 0 && std::regex_match(*line, m, pattern)) {
                        taken_[type] = at;
                        found = Received{std::stoull(m[1]), static_cast<uint32_t>(std::stoul(m[2])), unhex(m[3]),
                                         std::chrono::steady_clock::now()};
                        return true;
                    }
                }
                taken_[type] = at;
                return false;
            },
            timeout);
        return found;
    }

    // The kernel's end of the next attached device.
    std::unique_ptr<kernelside::UsbipKernelStream> attached(sandbox::Attachment* details = nullptr)
    {
        auto a = player->waitForAttach(8s);
        if (!a)
            return nullptr;
        auto stream = std::make_unique<kernelside::UsbipKernelStream>(std::move(a->socket), a->devid,
                                                                        sandbox::scaledTimeout(5s));
        if (details != nullptr)
            *details = std::move(*a);
        return stream;
    }

    std::string log() const { return sb.readFile(kLog).value_or(""); }
    std::string config() const { return sb.readFile(configPath).value_or(""); }

    std::string diagnostics() const
    {
        std::string problems;
        if (player)
            for (const auto& p : player->problems())
                problems += p + "\n";
        return "log:\n" + log() + "\nserver:\n" + (server ? server->output() : "") + "\nkernel problems:\n" + problems;
    }

    sandbox::Sandbox sb;
    std::shared_ptr<sandbox::SandboxProcess> server;
    std::shared_ptr<sandbox::SandboxProcess> client;
    std::unique_ptr<sandbox::KernelPlayer> player;
    int port = 0;
    // Set before the client starts to have it elsewhere.
    std::string configPath = kConfig;
    // Set before the client starts: high-speed ports other programs hold.
    int heldHighSpeedPorts = 0;

private:
    // The whole line at `at`, and `at` moved past it; none while the line
    // is still being written.
    static std::optional<std::string> nextLine(const std::string& out, size_t& at)
    {
        const size_t end = out.find('\n', at);
        if (end == std::string::npos)
            return std::nullopt;
        std::string line = out.substr(at, end - at);
        at = end + 1;
        return line;
    }

    // Per message type, where in the server's output the next look starts.
    std::map<int, size_t> taken_;
};

} // namespace userig
