#pragma once

// The real client with its reverse listeners in a sandbox, and simulated
// servers that dial them.
#include "E2ePaths.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

namespace e2e {

struct ReverseRig {
    sandbox::Sandbox sb;
    std::shared_ptr<sandbox::SandboxProcess> client;
    // Its folder exists before startClient.
    std::string configPath = kConfig;

    // `general` goes into the configuration's [General] group; returns once
    // the client answers requests.
    void startClient(const std::string& general, std::vector<std::string> options = {})
    {
        sb.writeFile(configPath, "[General]\nLanguage=EN-US\nSSLCAFile=" + kFixtures + "/ca.pem\n" + general);
        std::vector<std::string> argv = {kQzcl, "-c", configPath, "-l", kLog};
        argv.insert(argv.end(), options.begin(), options.end());
        client = sb.spawn(sandbox::Command(argv));
        ASSERT_TRUE(sandbox::waitUntil([&] { return request("VERSION").status == sandbox::ExitStatus::code(0); },
                                       sandbox::scaledTimeout(std::chrono::seconds(5))))
            << log();
    }

    // A server that dials the port from 127.0.0.1 and logs in; `certificate`
    // names a fixture for TLS, `more` are further options of the server.
    std::shared_ptr<sandbox::SandboxProcess> dial(int port, const std::string& serial,
                                                  const std::string& certificate = "",
                                                  const std::vector<std::string>& more = {})
    {
        std::vector<std::string> argv = {kSimServer, "--dial", "127.0.0.1:" + std::to_string(port), "--serial",
                                         serial, "--name", serial};
        if (!certificate.empty())
            for (const std::string& a : {std::string("--tls-cert"), kFixtures + "/" + certificate + ".pem",
                                         std::string("--tls-key"), kFixtures + "/" + certificate + ".key"})
                argv.push_back(a);
        argv.insert(argv.end(), more.begin(), more.end());
        return sb.spawn(sandbox::Command(argv));
    }

    sandbox::RunResult request(const std::string& text)
    {
        return sb.run(sandbox::Command({kQzcl, "-t", text}), std::chrono::seconds(8));
    }
    std::string log() const { return sb.readFile(kLog).value_or(""); }

    // Ends the client; its other threads' records are all in the log after.
    std::string stopClient()
    {
        EXPECT_TRUE(client->signal(SIGTERM));
        EXPECT_EQ(client->wait(sandbox::scaledTimeout(std::chrono::seconds(5))), sandbox::ExitStatus::code(0));
        return log();
    }
};

} // namespace e2e
