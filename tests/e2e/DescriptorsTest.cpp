// What the programs the client starts inherit from it: modprobe gets only
// the standard streams, its fixed arguments and a fixed environment, and no
// descriptor the running client holds would pass to a program at all.
#include "UseDevice.h"
#include "UseRig.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace userig;
using namespace sandbox;
using namespace std::chrono_literals;

namespace {

// The sandbox's modprobe stand-in, bound over the system's: it records what
// it was given, then counts as having loaded the driver.
const char* const kRecordingModprobe = R"SH(#!/bin/sh
ls -l /proc/self/fd > /tmp/modprobe-fds
echo "$0 $*" > /tmp/modprobe-args
env > /tmp/modprobe-env
mkdir -p /sys/bus/platform/drivers/vhci_hcd
)SH";

// The descriptor numbers an `ls -l /proc/self/fd` lists, ls's own one of
// the directory left out.
std::vector<std::string> listedDescriptors(const std::string& listing)
{
    std::vector<std::string> found;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        const std::string target = line.substr(arrow + 4);
        if (target.rfind("/proc/", 0) == 0 && target.size() > 3 && target.compare(target.size() - 3, 3, "/fd") == 0)
            continue;
        const size_t space = line.rfind(' ', arrow - 1);
        found.push_back(line.substr(space + 1, arrow - space - 1));
    }
    return found;
}

// The descriptors above 2 of a running process that lack close-on-exec,
// each with what it is.
std::vector<std::string> inheritable(pid_t pid)
{
    const std::string base = "/proc/" + std::to_string(pid);
    std::vector<std::string> found;
    DIR* dir = ::opendir((base + "/fdinfo").c_str());
    if (dir == nullptr)
        return {"cannot list " + base + "/fdinfo"};
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || std::stol(name) <= 2)
            continue;
        std::ifstream info(base + "/fdinfo/" + name);
        std::string line;
        unsigned long flags = 0;
        bool read = false;
        while (!read && std::getline(info, line))
            if (line.rfind("flags:", 0) == 0) {
                flags = std::strtoul(line.c_str() + 6, nullptr, 8);
                read = true;
            }
        if (!read)
            continue;  // closed since it was listed
        if ((flags & O_CLOEXEC) == 0) {
            char target[256] = {};
            const ssize_t n = ::readlink((base + "/fd/" + name).c_str(), target, sizeof target - 1);
            found.push_back(name + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
        }
    }
    ::closedir(dir);
    return found;
}

std::string joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
        text += item + "\n";
    return text;
}

}  // namespace

TEST(Descriptors, ModprobeGetsOnlyTheStandardStreamsAndTheClientHoldsNoneInheritable)
{
    Options options = UseRig::options();
    options.vhciDriver = false;  // start-up runs modprobe
    UseRig rig(options);
    rig.sb.writeFile("/run/.sandbox/bin/modprobe", kRecordingModprobe, 0755);
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    ASSERT_NO_FATAL_FAILURE(rig.startClient());

    const std::string listing = rig.sb.readFile("/tmp/modprobe-fds").value_or("");
    EXPECT_EQ(joined(listedDescriptors(listing)), "0\n1\n2\n") << listing;
    const std::string arguments = rig.sb.readFile("/tmp/modprobe-args").value_or("");
    EXPECT_TRUE(std::regex_match(arguments, std::regex("(/usr)?/sbin/modprobe vhci-hcd\n"))) << arguments;
    // Not the client's own environment (the sandbox gives it HOME and LANG).
    const std::string environment = rig.sb.readFile("/tmp/modprobe-env").value_or("");
    EXPECT_NE(environment.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << environment;
    EXPECT_EQ(environment.find("HOME="), std::string::npos) << environment;
    EXPECT_EQ(environment.find("LANG="), std::string::npos) << environment;

    // Running and using a device: its connection, the device's stream, the
    // control endpoints and the library's event loop are all held now.
    ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();
    ASSERT_EQ(rig.request("USE," + kDevice).out, "OK\n") << rig.diagnostics();
    ASSERT_TRUE(rig.player->waitForAttach(8s)) << rig.diagnostics();
    EXPECT_EQ(joined(inheritable(rig.client->pid())), "");
}
