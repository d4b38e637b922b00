#pragma once

// The simulated server program in a sandbox: started with its options, and
// driven through the commands it reads on stdin.
#include "E2ePaths.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace e2e {

struct SimServerProcess {
    std::shared_ptr<sandbox::SandboxProcess> process;
    int port = 0;
};

// The server with these options once it has printed the port it listens
// on. When it prints none within `timeout` the port stays 0 and the test has
// a fatal failure, which ASSERT_NO_FATAL_FAILURE around the caller sees.
inline SimServerProcess startSimServer(sandbox::Sandbox& sb, const std::vector<std::string>& arguments = {},
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    std::vector<std::string> argv = {kSimServer};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    SimServerProcess server;
    server.process = sb.spawn(sandbox::Command(argv));
    const auto line = server.process->waitForLine(std::regex("^PORT [0-9]+$"), timeout);
    if (line)
        server.port = std::stoi(line->substr(5));
    else
        [&] {
            FAIL() << "the simulated server gave no port\nstdout: " << server.process->output()
                   << "\nstderr: " << server.process->output(sandbox::Stream::Err);
        }();
    return server;
}

// One command to the server; true once it has answered "OK" after it.
inline bool simCommand(sandbox::SandboxProcess& server, const std::string& text)
{
    const size_t before = server.output().size();
    if (!server.writeStdin(text + "\n"))
        return false;
    return sandbox::waitUntil([&] { return server.output().find("OK\n", before) != std::string::npos; },
                              std::chrono::seconds(3));
}

} // namespace e2e
