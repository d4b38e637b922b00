#pragma once

#include "SandboxProcess.h"
#include "SyslogListener.h"
#include "UniqueFd.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sandbox {

struct Options {
    // An empty directory "vhci_hcd" under /sys/bus/platform/drivers: the driver counts as loaded.
    bool vhciDriver = true;
    // /sys/devices/platform/vhci_hcd.0 with "status" (15 free "hs" and 15 free "ss" ports),
    // "attach" and "detach", as kernels from 4.13 have it.
    bool vhciDevice = false;
    // With vhciDevice: "attach" and "detach" are FIFOs, for a KernelPlayer to serve.
    bool vhciFifos = false;
    // /sys/devices/platform/vhci_hcd/{attach,detach,status}, the layout of older kernels,
    // usable by every user.
    bool vhciOldLayout = false;
    // A listener on /dev/log that records every system-log record.
    bool syslog = false;
    // Further existing directories to cover with a private tmpfs.
    std::vector<std::string> tmpfs;
    // Existing directories made writable by an overlay: the host's files
    // show through, and what is written there stays in the sandbox.
    std::vector<std::string> overlays;
    // The host name inside (the sandbox has its own UTS namespace); empty
    // keeps the machine's.
    std::string hostname;
};

struct Command {
    Command(std::vector<std::string> arguments) : argv(std::move(arguments)) {}

    std::vector<std::string> argv;
    // "NAME=value" entries added to, or replacing, the defaults (PATH, HOME=/tmp, LANG=C.UTF-8).
    std::vector<std::string> env;
    std::string cwd = "/tmp";
    // Run with this user and group id and no supplementary groups.
    std::optional<uid_t> uid;
};

struct RunResult {
    // Empty when the command did not end in time; it has been killed then.
    std::optional<ExitStatus> status;
    std::string out;
    std::string err;
};

constexpr uid_t kNobody = 65534;

// A private environment for one test, for root: its own mount, network and
// UTS namespaces, held open by a small shell process made with unshare(1).
// Inside: tmpfs on /tmp, /run (hence /var/run) and /dev (only null, zero,
// full, random, urandom, tty and shm), only the loopback interface (up),
// tmpfs over /sys/bus/platform/drivers and /sys/devices/platform with the
// chosen vhci_hcd fakes, and a modprobe that only fails: nothing run inside
// can load a kernel module, write a real sysfs file or reach another network.
//
// Commands enter the namespaces with setns(2) between fork and exec, so the
// pid a test holds is the pid of the program itself and signals reach it
// directly. The test process becomes a child subreaper: a daemon that forks
// away from a command stays a child of the test and can be adopted, waited
// for and signalled by pid.
//
// The test process ignores SIGPIPE from then on: a write to a pipe whose
// reader has gone fails instead of ending the test.
//
// In a sanitizer build (a sanitizer's settings in the environment), every
// program writes its sanitizer reports into the sandbox; the destructor adds
// a test failure that holds each report.
//
// Use a sandbox from the thread that made it (its children die with that thread). The destructor kills what the
// sandbox started (the processes it spawned or adopted, then every remaining
// descendant of the test inside its mount namespace, all by pid) and lets the
// namespaces go.
class Sandbox {
public:
    explicit Sandbox(const Options& options = Options());
    ~Sandbox();

    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    std::shared_ptr<SandboxProcess> spawn(const Command& command);
    // Runs with stdin holding `input` and then closed.
    RunResult run(const Command& command, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                  const std::string& input = {});
    // Takes over a descendant that was re-parented to the test (a daemon).
    std::shared_ptr<SandboxProcess> adopt(pid_t pid);

    // Paths are the sandbox's own; symbolic links resolve inside it. Writes
    // are refused outside the private file systems so the host stays untouched.
    void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
    void makeDir(const std::string& path, mode_t mode = 0755);
    // Makes the folder a mount point of its own (a bind mount of itself),
    // which makeReadOnly and makeWritable then switch. Do it before a
    // program opens the folder: a mount made over it later leaves what the
    // program holds open as it was.
    RunResult makeMountPoint(const std::string& dir);
    // Makes that mount point read-only, to root too, as a read-only file
    // system would be, or writable again.
    RunResult makeReadOnly(const std::string& dir);
    RunResult makeWritable(const std::string& dir);
    void makeFifo(const std::string& path, mode_t mode = 0666);
    std::optional<std::string> readFile(const std::string& path) const;
    bool exists(const std::string& path) const;
    // Opens a path of the sandbox from the test process; invalid on failure (errno set).
    UniqueFd openFile(const std::string& path, int flags) const;
    // The file's content once it exists and matches `pattern`.
    std::optional<std::string> waitForFile(const std::string& path, std::chrono::milliseconds timeout,
                                           const std::regex& pattern = std::regex("")) const;

    // The /dev/log listener; Options::syslog must be on.
    SyslogListener& syslog();
    pid_t holderPid() const;
    // Whether a process runs in this sandbox's mount namespace.
    bool isInside(pid_t pid) const;

    // The "status" text of a vhci_hcd.0 whose ports are all free.
    static std::string vhciStatusText();

private:
    void startHolder();
    std::shared_ptr<SandboxProcess> track(std::shared_ptr<SandboxProcess> process);
    std::string resolveProgram(const std::string& name, const std::string& searchPath) const;
    UniqueFd privateParent(const std::string& path, std::string& base) const;
    void endRemaining();
    void openReportDir();
    void failOnReports();

    const Options options_;
    std::shared_ptr<SandboxProcess> holder_;
    UniqueFd rootFd_;
    UniqueFd mntFd_;
    UniqueFd netFd_;
    UniqueFd utsFd_;
    std::pair<dev_t, ino_t> mntNs_{};
    std::set<dev_t> privateDevices_;
    std::vector<std::weak_ptr<SandboxProcess>> started_;
    std::unique_ptr<SyslogListener> syslog_;
    // Set in a sanitizer build: the sanitizer settings given to every
    // program name this file as their report file.
    std::string reportPath_;
};

// Polls `condition` every 10 ms until it holds or the time-out passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Every wait of the sandbox is stretched by QZCL_TEST_TIME_SCALE (a whole
// number, default 1), so slow sanitizer builds keep the same bounded tests.
std::chrono::milliseconds scaledTimeout(std::chrono::milliseconds timeout);

} // namespace sandbox
