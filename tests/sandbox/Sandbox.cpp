/*
 * Builds a root-only test sandbox. A holder shell started through unshare creates private mount,
 * network and UTS namespaces, lays tmpfs over /tmp, /run, /dev and two platform sysfs directories,
 * then waits on its stdin. The Sandbox keeps descriptors to the holder's root and namespaces.
 * spawn joins every later child to those namespaces between fork and exec, and paths are resolved
 * with openat2 as if the holder's root were /. File helpers write only under the private mounts,
 * whose device numbers are recorded at construction. Teardown kills tracked and untracked
 * descendants, turns sanitizer logs into test failures, and then closes the holder's stdin so it
 * exits.
 */
#include "Sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/openat2.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace sandbox {

namespace {

using std::chrono::milliseconds;

constexpr const char* kSearchPath =
    "/run/.sandbox/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// How long startHolder waits for the holder's ready line before killing it and throwing.
constexpr milliseconds kHolderStart(10000);
// How long the destructor waits for the holder to exit after its stdin closes, before killing it.
constexpr milliseconds kHolderEnd(2000);
// readFile's limit of 16 MiB (16 << 20 bytes). Larger content throws instead of being returned.
constexpr size_t kMaxFileSize = 16 << 20;
// Environment variables a sanitizer reads. Each one is passed on to spawned programs whenever
// sanitizerSettings gives it a value.
constexpr const char* kSanitizerSettings[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"};
// Inside the sandbox's private /run, writable by every user a test runs.
constexpr const char* kReportDir = "/run/.sandbox-reports";

// A sanitizer's settings: the test run's, or none where this build has that
// sanitizer and the run gave none.
std::optional<std::string> sanitizerSettings(const char* name)
{
    // The run's own value wins, even when it is set but empty.
    if (const char* value = std::getenv(name))
        return std::string(value);
#if defined(__SANITIZE_THREAD__)
    // In a thread-sanitizer build an empty value still makes spawn pass the variable on, so it can
    // carry a log_path.
    if (std::strcmp(name, "TSAN_OPTIONS") == 0)
        return std::string();
#endif
#if defined(__SANITIZE_ADDRESS__)
    if (std::strcmp(name, "ASAN_OPTIONS") == 0 || std::strcmp(name, "UBSAN_OPTIONS") == 0)
        return std::string();
#endif
    // With no value and no matching sanitizer in this build, the variable is left out of children
    // entirely.
    return std::nullopt;
}

// Everything that is mounted privately; writes from the test go only there.
const char* const kPrivateMounts[] = {
    "/tmp", "/run", "/dev", "/dev/shm", "/sys/bus/platform/drivers", "/sys/devices/platform",
};

// The holder: mounts, the modprobe stand-in and loopback, then it waits
// for its stdin to close, which happens when the sandbox (or the test) ends.
const char* const kHolderScript = R"SH(set -e
PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t tmpfs -o mode=1777 sandbox-tmp /tmp
mount -t tmpfs -o mode=755 sandbox-run /run
if [ ! -L /var/run ]; then mount -t tmpfs -o mode=755 sandbox-varrun /var/run; fi
mkdir -p /run/.sandbox/bin /run/.sandbox/hostdev
mount --bind /dev /run/.sandbox/hostdev
mount -t tmpfs -o mode=755 sandbox-dev /dev
for n in null zero full random urandom tty; do
    [ -e /run/.sandbox/hostdev/$n ] || continue
    : > /dev/$n
    mount --bind /run/.sandbox/hostdev/$n /dev/$n
done
umount /run/.sandbox/hostdev
rmdir /run/.sandbox/hostdev
mkdir /dev/shm
mount -t tmpfs -o mode=1777 sandbox-shm /dev/shm
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr
mount -t tmpfs -o mode=755 sandbox-drivers /sys/bus/platform/drivers
mount -t tmpfs -o mode=755 sandbox-platform /sys/devices/platform
printf '#!/bin/sh\necho "$0: kernel modules cannot be loaded in this sandbox" >&2\nexit 1\n' > /run/.sandbox/bin/modprobe
chmod 755 /run/.sandbox/bin/modprobe
for tool in modprobe insmod rmmod; do
    [ $tool = modprobe ] || ln -sf modprobe /run/.sandbox/bin/$tool
    for dir in /sbin /usr/sbin /bin /usr/bin; do
        if [ -e $dir/$tool ]; then mount --bind /run/.sandbox/bin/modprobe $dir/$tool; fi
    done
done
ip link set lo up
)SH";

// Goes last in the script: the echo tells startHolder that set-up finished, and the read blocks
// until stdin reaches end of file. '|| true' stops set -e from turning that final failing read
// into an error exit.
const char* const kHolderWait = "echo ready\nread -r _ || true\n";

// errno must still belong to the failing call, so call this before anything else that could change
// it.
std::string errnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Makes an absolute sandbox path relative to the root descriptor: '/usr/bin' gives 'usr/bin',
// while '/' or '//' gives '.'.
std::string relative(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        throw std::invalid_argument("sandbox paths are absolute: " + path);
    const size_t first = path.find_first_not_of('/');
    return first == std::string::npos ? "." : path.substr(first);
}

// RESOLVE_IN_ROOT makes '/' and '..' stop at rootFd, and RESOLVE_NO_MAGICLINKS refuses /proc-style
// descriptor links. Close-on-exec is always added. On failure the syscall's -1 gives an empty
// UniqueFd, and errno says why.
UniqueFd openInRoot(int rootFd, const std::string& path, int flags)
{
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    const std::string rel = relative(path);
    return UniqueFd(static_cast<int>(::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how)));
}

// Parent pid and state letter from /proc/<pid>/stat.
bool procStat(pid_t pid, pid_t& parent, char& state)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold ')' or spaces, so fields are read after the
    // last ')'. For '42 (a) b) S 7 ...' this gives state 'S' and parent 7.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(text.substr(close + 1));
    long ppid = 0;
    if (!(fields >> state >> ppid))
        return false;
    parent = static_cast<pid_t>(ppid);
    return true;
}

// Walks parent links upward, at most 64 steps, and stops at init. pid itself does not count as its
// own ancestor. A process that exits mid-walk makes procStat fail and the answer false.
bool descendsFrom(pid_t pid, pid_t ancestor)
{
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
        pid_t parent = 0;
        char state = 0;
        if (!procStat(pid, parent, state))
            return false;
        if (parent == ancestor)
            return true;
        pid = parent;
    }
    return false;
}

// Single-quotes a path for the holder's shell script. Paths that are not absolute, or that contain
// a quote, newline or backslash, are refused rather than escaped.
std::string quoted(const std::string& path)
{
    if (path.empty() || path[0] != '/' || path.find_first_of("'\n\\") != std::string::npos)
        throw std::invalid_argument("unusable tmpfs path: " + path);
    return "'" + path + "'";
}

// What a child does between fork and exec; built before the fork, because
// only async-signal-safe calls may follow it in a threaded process.
struct ChildPlan {
    std::string path;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    // Namespace descriptors to join; -1 skips that setns.
    int netFd = -1;
    int mntFd = -1;
    int utsFd = -1;
    // When empty, the child keeps its inherited working directory.
    std::string cwd;
    // When set, the child drops supplementary groups and takes this id as both gid and uid.
    std::optional<uid_t> uid;
};

// Codes the child sends on the report pipe to name the failing step. stepName maps them, and
// anything unknown prints as execve.
enum ChildStep { kStepDeathSignal = 1, kStepNetNs, kStepMntNs, kStepUtsNs, kStepChdir, kStepIds, kStepStdio, kStepExec };

const char* stepName(int step)
{
    switch (step) {
    case kStepDeathSignal: return "prctl";
    case kStepNetNs: return "setns(net)";
    case kStepMntNs: return "setns(mnt)";
    case kStepUtsNs: return "setns(uts)";
    case kStepChdir: return "chdir";
    case kStepIds: return "setuid";
    case kStepStdio: return "dup2";
    default: return "execve";
    }
}

// Sends {step, errno} over the report pipe, with errno captured before write can change it. It
// then leaves through _exit, which skips atexit handlers and stdio buffers copied from the parent.
[[noreturn]] void childFail(int reportFd, int step)
{
    int report[2] = {step, errno};
    (void)!::write(reportFd, report, sizeof report);
    ::_exit(127);
}

// Forks and execs a ChildPlan with pipes for stdin, stdout and stderr. A fourth pipe carries
// failures: its write end is close-on-exec, so a successful execve closes it and the parent reads
// end of file. A failed step writes 8 bytes first. The argv and envp pointer arrays are built
// before fork, so the child allocates nothing.
std::shared_ptr<SandboxProcess> startChild(const ChildPlan& plan)
{
    std::vector<char*> argv;
    for (const auto& a : plan.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : plan.env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // Every pipe is close-on-exec. The child's dup2 onto 0, 1 and 2 makes copies without that
    // flag, so only stdio survives the exec.
    int in[2], out[2], err[2], report[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error(errnoText("pipe2"));
    UniqueFd inRead(in[0]), inWrite(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error(errnoText("pipe2"));
    UniqueFd outRead(out[0]), outWrite(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error(errnoText("pipe2"));
    UniqueFd errRead(err[0]), errWrite(err[1]);
    if (::pipe2(report, O_CLOEXEC) != 0)
        throw std::runtime_error(errnoText("pipe2"));
    UniqueFd reportRead(report[0]), reportWrite(report[1]);

    // Taken before fork, so the child can tell whether the parent died before PR_SET_PDEATHSIG
    // took effect.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(errnoText("fork"));
    if (pid == 0) {
        const int reportFd = reportWrite.get();
        // Dies with the test even when the test cannot clean up.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            childFail(reportFd, kStepDeathSignal);
        // If the parent is already gone, no death signal will ever come, so the child exits at
        // once.
        if (::getppid() != parent)
            ::_exit(127);
        // Ignored dispositions and the signal mask survive execve. Without this, the SIGPIPE
        // ignore set in the constructor would reach every program. Calls for signals that cannot
        // be changed simply fail.
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            ::sigaction(sig, &standard, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Network, then mount, then UTS. The mount namespace is joined before chdir, so cwd names
        // a directory inside the sandbox.
        if (plan.netFd >= 0 && ::setns(plan.netFd, CLONE_NEWNET) != 0)
            childFail(reportFd, kStepNetNs);
        if (plan.mntFd >= 0 && ::setns(plan.mntFd, CLONE_NEWNS) != 0)
            childFail(reportFd, kStepMntNs);
        if (plan.utsFd >= 0 && ::setns(plan.utsFd, CLONE_NEWUTS) != 0)
            childFail(reportFd, kStepUtsNs);
        if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0)
            childFail(reportFd, kStepChdir);
        if (plan.uid) {
            // Raw calls: the library's wrappers coordinate threads that no longer exist here.
            if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, *plan.uid) != 0 ||
                ::syscall(SYS_setuid, *plan.uid) != 0)
                childFail(reportFd, kStepIds);
        }
        // stdio comes from the pipes. Just after this, close_range marks every other descriptor
        // close-on-exec, including the plan's namespace descriptors.
        if (::dup2(inRead.get(), 0) < 0 || ::dup2(outWrite.get(), 1) < 0 || ::dup2(errWrite.get(), 2) < 0)
            childFail(reportFd, kStepStdio);
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(plan.path.c_str(), argv.data(), envp.data());
        // Reached only when execve itself failed.
        childFail(reportFd, kStepExec);
    }

    // The parent drops the child's ends. If reportWrite stayed open, the read below would never
    // see end of file, and the output readers would never see end of file when the child exits.
    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    reportWrite.reset();
    // Blocks until the child either execs (end of file, n == 0) or reports a failed step (n == 8),
    // retrying on EINTR.
    int failure[2] = {0, 0};
    ssize_t n;
    do
        n = ::read(reportRead.get(), failure, sizeof failure);
    while (n < 0 && errno == EINTR);
    // The failed child is reaped before the throw, so no zombie remains. failure[0] is the step
    // and failure[1] its errno.
    if (n > 0) {
        ::waitpid(pid, nullptr, 0);
        throw std::runtime_error(std::string("starting ") + plan.path + ": " + stepName(failure[0]) + ": " +
                                 std::strerror(failure[1]));
    }
    // The caller keeps the stdin write end and the stdout and stderr read ends.
    return std::make_shared<SandboxProcess>(pid, std::move(inWrite), std::move(outRead), std::move(errRead));
}

// Searched on the host, not in the sandbox, because the holder has to run before any sandbox
// exists.
std::string findHostProgram(const char* name)
{
    for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    throw std::runtime_error(std::string(name) + " not found (util-linux)");
}

// Loops because write may take less than asked for. EINTR retries, and a zero or negative return
// throws with the path.
void writeAll(int fd, const std::string& content, const std::string& path)
{
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(errnoText("write " + path));
        done += static_cast<size_t>(n);
    }
}

} // namespace

// Order matters. The holder must print ready before its /proc entries are opened, and the private
// device set must be filled before makeDir, writeFile or makeFifo, since privateParent checks
// against it.
Sandbox::Sandbox(const Options& options) : options_(options)
{
    if (::geteuid() != 0)
        throw std::runtime_error("the sandbox needs root");
    // Writes to a pipe whose reader is gone must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    // Orphaned descendants, such as double-forking daemons, are re-parented to the test instead of
    // init. That lets endRemaining find them by ancestry and reap them.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        throw std::runtime_error(errnoText("PR_SET_CHILD_SUBREAPER"));
    startHolder();

    // Descriptors on the holder's root and namespaces are what spawn joins. mntNs_ keeps the mount
    // namespace's device and inode so isInside can compare other processes against it.
    const std::string proc = "/proc/" + std::to_string(holder_->pid());
    rootFd_.reset(::open((proc + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    mntFd_.reset(::open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    netFd_.reset(::open((proc + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
    utsFd_.reset(::open((proc + "/ns/uts").c_str(), O_RDONLY | O_CLOEXEC));
    struct stat ns {};
    if (!rootFd_ || !mntFd_ || !netFd_ || !utsFd_ || ::fstat(mntFd_.get(), &ns) != 0)
        throw std::runtime_error(errnoText("opening the sandbox namespaces"));
    mntNs_ = {ns.st_dev, ns.st_ino};

    // Device numbers of every private mount, extra tmpfs and overlay included. privateParent
    // accepts only parents on one of these file systems.
    std::vector<std::string> mounts(std::begin(kPrivateMounts), std::end(kPrivateMounts));
    mounts.insert(mounts.end(), options_.tmpfs.begin(), options_.tmpfs.end());
    mounts.insert(mounts.end(), options_.overlays.begin(), options_.overlays.end());
    for (const auto& mount : mounts) {
        UniqueFd dir = openInRoot(rootFd_.get(), mount, O_PATH | O_DIRECTORY);
        struct stat st {};
        if (!dir || ::fstat(dir.get(), &st) != 0)
            throw std::runtime_error(errnoText("private mount " + mount));
        privateDevices_.insert(st.st_dev);
    }

    // Runs before any program starts, so spawn already knows whether to add log_path.
    openReportDir();
    if (options_.vhciDriver)
        makeDir("/sys/bus/platform/drivers/vhci_hcd");
    if (options_.vhciDevice) {
        makeDir("/sys/devices/platform/vhci_hcd.0");
        writeFile("/sys/devices/platform/vhci_hcd.0/status", vhciStatusText(), 0444);
        // With vhciFifos, attach and detach are FIFOs for a KernelPlayer to serve. Otherwise plain
        // empty files simply receive the writes.
        if (options_.vhciFifos) {
            makeFifo("/sys/devices/platform/vhci_hcd.0/attach", 0200);
            makeFifo("/sys/devices/platform/vhci_hcd.0/detach", 0200);
        } else {
            writeFile("/sys/devices/platform/vhci_hcd.0/attach", "", 0200);
            writeFile("/sys/devices/platform/vhci_hcd.0/detach", "", 0200);
        }
    }
    // Eight rows in an older status layout, under vhci_hcd without the .0. Port 3 gives '003 004
    // 000 000 00000000 0000000000000000 0-0'.
    if (options_.vhciOldLayout) {
        std::string status = "prt sta spd bus dev socket           local_busid\n";
        for (int port = 0; port < 8; ++port) {
            char row[64];
            std::snprintf(row, sizeof row, "%03d 004 000 000 00000000 0000000000000000 0-0\n", port);
            status += row;
        }
        makeDir("/sys/devices/platform/vhci_hcd");
        writeFile("/sys/devices/platform/vhci_hcd/status", status, 0444);
        writeFile("/sys/devices/platform/vhci_hcd/attach", "", 0666);
        writeFile("/sys/devices/platform/vhci_hcd/detach", "", 0666);
    }
    if (options_.syslog) {
        // The listener gets a path through /proc/self/fd of this directory descriptor, so the log
        // socket lands in the sandbox's /dev rather than the host's.
        UniqueFd dev = openInRoot(rootFd_.get(), "/dev", O_PATH | O_DIRECTORY);
        if (!dev)
            throw std::runtime_error(errnoText("sandbox /dev"));
        syslog_ = std::make_unique<SyslogListener>("/proc/self/fd/" + std::to_string(dev.get()) + "/log");
    }
}

// Teardown order: kill what the test started, sweep remaining descendants, and read sanitizer logs
// while rootFd_ still reaches the sandbox. Only then are the descriptors dropped and the holder
// ended by closing its stdin, killing it after kHolderEnd.
Sandbox::~Sandbox()
{
    for (auto& weak : started_)
        if (auto process = weak.lock())
            process->kill();
    endRemaining();
    failOnReports();
    syslog_.reset();
    rootFd_.reset();
    mntFd_.reset();
    netFd_.reset();
    utsFd_.reset();
    holder_->closeStdin();
    if (!holder_->wait(kHolderEnd))
        holder_->kill();
}

// The build tree holding the programs under test (two levels above this
// test binary). When it lies under a directory the sandbox hides behind a
// private mount (a clone in /tmp, say), it is bound back in at its own path.
std::string hiddenBuildTree()
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    std::string path(exe, static_cast<size_t>(n));
    // Removes two path components: /tmp/clone/build/tests/t gives /tmp/clone/build. A path with
    // fewer levels gives an empty result.
    for (int up = 0; up < 2; ++up) {
        size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return "";
        path.erase(slash);
    }
    // Only a tree under one of the private mounts needs binding back. Anywhere else, the holder's
    // view already shows it.
    for (const char* mount : kPrivateMounts) {
        std::string prefix = std::string(mount) + "/";
        if (path.compare(0, prefix.size(), prefix) == 0)
            return path;
    }
    return "";
}

// Builds one shell script: descriptor 8 opened on a hidden build tree before the private mounts
// cover it, the fixed mounts, a bind of /proc/self/fd/8 back over the tree's path, extra tmpfs and
// overlay mounts, the host name, and finally the ready-and-wait tail.
void Sandbox::startHolder()
{
    std::string script = kHolderScript;
    const std::string buildTree = hiddenBuildTree();
    if (!buildTree.empty()) {
        // Held open across the private mounts, then bound back in place.
        script = "exec 8< " + quoted(buildTree) + "\n" + script + "mkdir -p " + quoted(buildTree) +
                 "\nmount --no-canonicalize --bind /proc/self/fd/8 " + quoted(buildTree) + "\nexec 8<&-\n";
    }
    for (const auto& path : options_.tmpfs)
        script += "mount -t tmpfs -o mode=755 sandbox-extra " + quoted(path) + "\n";
    // Each overlay keeps its upper and work directories under /run/.sandbox/overlay<i> on the
    // private /run. Writes to the overlaid path land there and leave the host directory as it was.
    for (size_t i = 0; i < options_.overlays.size(); ++i) {
        const std::string& path = options_.overlays[i];
        // The mount options are split at these.
        if (path.find_first_of(",:") != std::string::npos)
            throw std::invalid_argument("unusable overlay path: " + path);
        const std::string layers = "/run/.sandbox/overlay" + std::to_string(i);
        script += "mkdir -p " + layers + "/upper " + layers + "/work\nmount -t overlay -o lowerdir=" + quoted(path) +
                  ",upperdir=" + layers + "/upper,workdir=" + layers + "/work sandbox-overlay " + quoted(path) + "\n";
    }
    // The holder's own UTS namespace takes the name.
    if (!options_.hostname.empty()) {
        // Limited to 64 characters of letters, digits, dot and hyphen. This also keeps the
        // single-quoted printf argument free of quotes.
        if (options_.hostname.size() > 64 ||
            options_.hostname.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
                std::string::npos)
            throw std::invalid_argument("unusable host name: " + options_.hostname);
        script += "printf %s '" + options_.hostname + "' > /proc/sys/kernel/hostname\n";
    }
    script += kHolderWait;

    ChildPlan plan;
    plan.path = findHostProgram("unshare");
    // unshare runs from the host with the test's privileges. Private propagation keeps the
    // holder's mounts from spreading back into the host's namespace.
    plan.argv = {"unshare", "--mount", "--net", "--uts", "--propagation", "private", "--", "/bin/sh", "-c", script};
    plan.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    plan.cwd = "/";
    holder_ = startChild(plan);
    // If the ready line never comes, the holder's stderr, where set -e stopped the script, becomes
    // the error text.
    if (!holder_->waitForLine(std::regex("^ready$"), kHolderStart)) {
        holder_->kill();
        throw std::runtime_error("sandbox set-up failed: " + holder_->output(Stream::Err));
    }
}

// Only weak pointers are kept, so the destructor kills just those processes the test still holds.
// Expired entries are pruned on each call.
std::shared_ptr<SandboxProcess> Sandbox::track(std::shared_ptr<SandboxProcess> process)
{
    started_.erase(std::remove_if(started_.begin(), started_.end(),
                                  [](const std::weak_ptr<SandboxProcess>& w) { return w.expired(); }),
                   started_.end());
    started_.push_back(process);
    return process;
}

// Names containing a slash are taken as given. Other names are looked up in searchPath inside the
// sandbox root, skipping empty and relative entries, and only a regular file with an execute bit
// counts. With '/opt/x:/usr/bin', 'tool' tries /opt/x/tool and then /usr/bin/tool.
std::string Sandbox::resolveProgram(const std::string& name, const std::string& searchPath) const
{
    if (name.find('/') != std::string::npos)
        return name;
    std::istringstream dirs(searchPath);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty() || dir[0] != '/')
            continue;
        const std::string candidate = dir + "/" + name;
        UniqueFd fd = openInRoot(rootFd_.get(), candidate, O_PATH);
        struct stat st {};
        if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111))
            return candidate;
    }
    throw std::runtime_error(name + " not found in the sandbox");
}

std::shared_ptr<SandboxProcess> Sandbox::spawn(const Command& command)
{
    if (command.argv.empty())
        throw std::invalid_argument("empty command");
    ChildPlan plan;
    // Children start from this small fixed environment, not the test's own.
    plan.env = {std::string("PATH=") + kSearchPath, "HOME=/tmp", "LANG=C.UTF-8"};
    // A sanitizer build's programs keep the test run's sanitizer settings,
    // and report where the test reads it: their standard error is often
    // read by nobody.
    for (const char* name : kSanitizerSettings)
        if (const auto value = sanitizerSettings(name)) {
            std::string setting = *value;
            // log_path is added only when the settings name none. 'detect_leaks=0' becomes
            // 'detect_leaks=0:log_path=/run/.sandbox-reports/report', and an empty value becomes
            // just 'log_path=...'.
            if (!reportPath_.empty() && setting.find("log_path=") == std::string::npos)
                setting += (setting.empty() ? "" : ":") + ("log_path=" + reportPath_);
            plan.env.push_back(std::string(name) + "=" + setting);
        }
    for (const auto& entry : command.env) {
        // A command entry replaces an existing one with the same 'NAME=' prefix and is otherwise
        // appended, so a command can override PATH or HOME.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        auto same = std::find_if(plan.env.begin(), plan.env.end(),
                                 [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
        if (same != plan.env.end())
            *same = entry;
        else
            plan.env.push_back(entry);
    }
    // The program is resolved with the PATH the child will really get.
    std::string searchPath = kSearchPath;
    for (const auto& e : plan.env)
        if (e.compare(0, 5, "PATH=") == 0)
            searchPath = e.substr(5);
    plan.path = resolveProgram(command.argv[0], searchPath);
    plan.argv = command.argv;
    plan.netFd = netFd_.get();
    plan.mntFd = mntFd_.get();
    plan.utsFd = utsFd_.get();
    plan.cwd = command.cwd;
    plan.uid = command.uid;
    return track(startChild(plan));
}

RunResult Sandbox::run(const Command& command, std::chrono::milliseconds timeout, const std::string& input)
{
    // The timeout is scaled here, and wait receives the already scaled value.
    timeout = scaledTimeout(timeout);
    auto process = spawn(command);
    if (!input.empty())
        process->writeStdin(input);
    // Stdin is closed even without input, so a program reading it sees end of file instead of
    // waiting forever.
    process->closeStdin();
    RunResult result;
    result.status = process->wait(timeout);
    // If the program outlived the timeout, it is killed and status stays empty. Output is then
    // collected after giving the pipes up to 500 ms to drain.
    if (!result.status)
        process->kill();
    process->waitForOutputEnd(milliseconds(500));
    result.out = process->output(Stream::Out);
    result.err = process->output(Stream::Err);
    return result;
}

// Wraps a process that is now a direct child of the test, such as a daemon re-parented by the
// subreaper setting, so teardown kills it. The wrapper has no stdio pipes.
std::shared_ptr<SandboxProcess> Sandbox::adopt(pid_t pid)
{
    pid_t parent = 0;
    char state = 0;
    if (pid <= 1 || pid == holder_->pid() || !procStat(pid, parent, state) || parent != ::getpid())
        throw std::runtime_error("process " + std::to_string(pid) + " is not a child of the test");
    return track(std::make_shared<SandboxProcess>(pid, UniqueFd(), UniqueFd(), UniqueFd()));
}

UniqueFd Sandbox::openFile(const std::string& path, int flags) const
{
    return openInRoot(rootFd_.get(), path, flags);
}

// Splits path into parent and base and requires the parent to sit on a private mount. '/tmp/a'
// gives '/tmp' and 'a', and '/a' opens '/'. Paths ending in '/', '.' or '..' are refused. Only the
// parent's device is checked.
UniqueFd Sandbox::privateParent(const std::string& path, std::string& base) const
{
    const size_t slash = path.find_last_of('/');
    if (path.empty() || path[0] != '/' || slash == path.size() - 1)
        throw std::invalid_argument("not a file path: " + path);
    base = path.substr(slash + 1);
    if (base == "." || base == "..")
        throw std::invalid_argument("not a file path: " + path);
    UniqueFd parent = openInRoot(rootFd_.get(), slash == 0 ? "/" : path.substr(0, slash), O_PATH | O_DIRECTORY);
    struct stat st {};
    if (!parent || ::fstat(parent.get(), &st) != 0)
        throw std::runtime_error(errnoText("sandbox directory of " + path));
    if (privateDevices_.count(st.st_dev) == 0)
        throw std::runtime_error(path + " is not on a private file system of the sandbox");
    return parent;
}

void Sandbox::writeFile(const std::string& path, const std::string& content, mode_t mode)
{
    std::string base;
    UniqueFd parent = privateParent(path, base);
    // O_NOFOLLOW refuses a symlink at base. The following fchmod applies mode exactly, because the
    // umask trims it at creation and an existing file keeps its old mode.
    UniqueFd file(::openat(parent.get(), base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file)
        throw std::runtime_error(errnoText("create " + path));
    writeAll(file.get(), content, path);
    if (::fchmod(file.get(), mode) != 0)
        throw std::runtime_error(errnoText("chmod " + path));
}

// The report directory is made only when some sanitizer variable will be passed on. It is
// world-writable with the sticky bit (01777), since tests run programs under other uids.
void Sandbox::openReportDir()
{
    bool sanitized = false;
    for (const char* name : kSanitizerSettings)
        sanitized = sanitized || sanitizerSettings(name).has_value();
    if (!sanitized)
        return;
    makeDir(kReportDir, 01777);
    reportPath_ = std::string(kReportDir) + "/report";
}

// Each file left in the report directory becomes a gtest failure showing its content, in name
// order.
void Sandbox::failOnReports()
{
    if (reportPath_.empty())
        return;
    UniqueFd dir = openInRoot(rootFd_.get(), kReportDir, O_RDONLY | O_DIRECTORY);
    DIR* list = dir ? ::fdopendir(dir.get()) : nullptr;
    if (list == nullptr) {
        ADD_FAILURE() << errnoText(std::string("reading ") + kReportDir);
        return;
    }
    (void)dir.release();
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(list))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    ::closedir(list);
    std::sort(names.begin(), names.end());
    for (const auto& name : names)
        ADD_FAILURE() << "A program the test ran left a sanitizer report (" << name << "):\n"
                      << readFile(std::string(kReportDir) + "/" + name).value_or("(unreadable)");
}

// Binding a directory onto itself makes it a mount of its own, so makeReadOnly and makeWritable
// can then remount just that tree. All three run inside the sandbox.
RunResult Sandbox::makeMountPoint(const std::string& dir)
{
    return run(Command({"/bin/mount", "--bind", dir, dir}));
}

RunResult Sandbox::makeReadOnly(const std::string& dir)
{
    return run(Command({"/bin/mount", "-o", "remount,bind,ro", dir}));
}

RunResult Sandbox::makeWritable(const std::string& dir)
{
    return run(Command({"/bin/mount", "-o", "remount,bind,rw", dir}));
}

void Sandbox::makeDir(const std::string& path, mode_t mode)
{
    std::string base;
    UniqueFd parent = privateParent(path, base);
    // mkdirat's mode is reduced by the umask, so fchmodat sets it in full, including bits such as
    // 01777's sticky bit. An existing directory fails with EEXIST.
    if (::mkdirat(parent.get(), base.c_str(), mode) != 0 || ::fchmodat(parent.get(), base.c_str(), mode, 0) != 0)
        throw std::runtime_error(errnoText("mkdir " + path));
}

void Sandbox::makeFifo(const std::string& path, mode_t mode)
{
    std::string base;
    UniqueFd parent = privateParent(path, base);
    // As with makeDir, fchmodat restores mode bits the umask took away at creation.
    if (::mknodat(parent.get(), base.c_str(), S_IFIFO | mode, 0) != 0 ||
        ::fchmodat(parent.get(), base.c_str(), mode, 0) != 0)
        throw std::runtime_error(errnoText("mkfifo " + path));
}

std::optional<std::string> Sandbox::readFile(const std::string& path) const
{
    // O_NONBLOCK stops an open of a FIFO without a writer, such as a vhci attach file, from
    // hanging.
    UniqueFd file = openInRoot(rootFd_.get(), path, O_RDONLY | O_NONBLOCK);
    if (!file)
        return std::nullopt;
    std::string content;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return content;
        content.append(buffer, static_cast<size_t>(n));
        // Throws once more than kMaxFileSize bytes have arrived, instead of growing without bound.
        if (content.size() > kMaxFileSize)
            throw std::runtime_error(path + " is larger than a test file can be");
    }
}

bool Sandbox::exists(const std::string& path) const
{
    // Any open failure counts as absent, including a dangling symlink or a path that escapes
    // nowhere.
    return static_cast<bool>(openInRoot(rootFd_.get(), path, O_PATH));
}

std::optional<std::string> Sandbox::waitForFile(const std::string& path, std::chrono::milliseconds timeout,
                                                const std::regex& pattern) const
{
    std::optional<std::string> content;
    waitUntil(
        [&] {
            content = readFile(path);
            return content && std::regex_search(*content, pattern);
        },
        timeout);
    // The last read decides. A timeout that ends on content which still does not match returns
    // nullopt, so callers get either matching content or nothing.
    if (content && !std::regex_search(*content, pattern))
        return std::nullopt;
    return content;
}

SyslogListener& Sandbox::syslog()
{
    if (!syslog_)
        throw std::logic_error("the sandbox was made without a system log listener");
    return *syslog_;
}

pid_t Sandbox::holderPid() const { return holder_->pid(); }

bool Sandbox::isInside(pid_t pid) const
{
    struct stat st {};
    // Compares the process's mount namespace with the holder's by device and inode. A process that
    // has already exited makes stat fail and counts as outside.
    return ::stat(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), &st) == 0 && st.st_dev == mntNs_.first &&
           st.st_ino == mntNs_.second;
}

void Sandbox::endRemaining()
{
    const pid_t self = ::getpid();
    std::set<pid_t> killed;
    // Reaps only killed processes that are now zombie children of the test. WNOHANG keeps teardown
    // from waiting on any that are still exiting.
    auto reapOrphans = [&] {
        for (pid_t pid : killed) {
            pid_t parent = 0;
            char state = 0;
            if (procStat(pid, parent, state) && parent == self && state == 'Z')
                ::waitpid(pid, nullptr, WNOHANG);
        }
    };
    // Descendants that were never handed to the test, such as a daemon whose
    // test failed before adopting it; each pass also reaps the ones re-parented to us.
    for (int pass = 0; pass < 100; ++pass) {
        // Skips pid 1, the test and the holder. A process is killed only if it is in the sandbox's
        // mount namespace and also descends from the test.
        std::vector<pid_t> inside;
        if (DIR* proc = ::opendir("/proc")) {
            while (dirent* entry = ::readdir(proc)) {
                char* end = nullptr;
                const long value = std::strtol(entry->d_name, &end, 10);
                const pid_t pid = static_cast<pid_t>(value);
                if (*end != '\0' || value <= 1 || pid == self || pid == holder_->pid())
                    continue;
                if (isInside(pid) && descendsFrom(pid, self))
                    inside.push_back(pid);
            }
            ::closedir(proc);
        }
        for (pid_t pid : inside) {
            ::kill(pid, SIGKILL);
            killed.insert(pid);
        }
        reapOrphans();
        // Passes repeat about 10 ms apart, up to 100 times, until one finds nothing, because a
        // process may fork while being killed.
        if (inside.empty())
            break;
        std::this_thread::sleep_for(milliseconds(10));
    }
    reapOrphans();
}

// The status file's starting table: 30 free ports, 0 to 14 on the hs hub and 15 to 29 on the ss
// hub, matching KernelPlayer::kPorts and kFirstSuperSpeedPort. Port 15 reads 'ss  0015 004 000
// 00000000 000000 0-0'.
std::string Sandbox::vhciStatusText()
{
    std::string text = "hub port sta spd dev      sockfd local_busid\n";
    for (int port = 0; port < 30; ++port) {
        char row[64];
        std::snprintf(row, sizeof row, "%s  %04d 004 000 00000000 000000 0-0\n", port < 15 ? "hs" : "ss", port);
        text += row;
    }
    return text;
}

std::chrono::milliseconds scaledTimeout(std::chrono::milliseconds timeout)
{
    // Read once per process. Unset, unparsable or out-of-range values (outside 1 to 20) give 1,
    // and '3' turns 500 ms into 1500 ms.
    static const long scale = [] {
        const char* text = std::getenv("QZCL_TEST_TIME_SCALE");
        long value = text ? std::strtol(text, nullptr, 10) : 1;
        return value >= 1 && value <= 20 ? value : 1;
    }();
    return timeout * scale;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    timeout = scaledTimeout(timeout);
    // Polls every 10 ms against the scaled deadline. The condition runs at least once, even with a
    // zero timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

} // namespace sandbox
