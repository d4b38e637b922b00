#include "core/ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace {
// Upper end of the descriptor sweep when the kernel lacks close_range.
const rlim_t kMaxSweptDescriptor = 1 << 20;

// Between fork and exec only async-signal-safe calls.
void closeInheritedDescriptors(int maxFd)
{
    if (close_range(3, ~0U, 0) == 0)
        return;
    for (int fd = 3; fd < maxFd; ++fd)
        close(fd);
}
}  // namespace

int ChildProcess::run(const char* path, char* const argv[], char* const envp[], const Track& track)
{
    // Everything the child needs is made before the fork.
    struct rlimit limit {};
    rlim_t maxFd = kMaxSweptDescriptor;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < maxFd)
        maxFd = limit.rlim_cur;
    sigset_t none;
    sigemptyset(&none);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    // A child in a group of its own that read the client's terminal would be
    // stopped by it and never end.
    const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);

    const pid_t pid = fork();
    if (pid < 0) {
        if (nothing >= 0)
            close(nothing);
        return -1;
    }
    if (pid == 0) {
        // A group of its own, so that the child and whatever it starts can be
        // ended together.
        setpgid(0, 0);
        // We ignore SIGPIPE and may block signals; the program expects neither.
        sigaction(SIGPIPE, &standard, nullptr);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (nothing < 0 || dup2(nothing, 0) < 0)
            close(0);
        closeInheritedDescriptors(static_cast<int>(maxFd));
        execve(path, argv, envp);
        _exit(127);
    }
    if (nothing >= 0)
        close(nothing);
    // Also here, so the group exists before anyone is told of it.
    setpgid(pid, pid);
    if (track) {
        track(pid);
        // Waited for without reaping, so the pid stays the child's until the
        // tracker has let go of it.
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        track(0);
    }
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, 0);
        if (done == pid)
            return status;
        if (done < 0 && errno == EINTR)
            continue;
        return -1;
    }
}

void ChildProcess::signalGroup(pid_t group, int signal)
{
    if (group <= 0)
        return;
    kill(-group, signal);
    // A group stopped (by its terminal, or a stop signal) acts on no signal
    // but SIGKILL until it runs again.
    if (signal != SIGKILL && signal != SIGCONT)
        kill(-group, SIGCONT);
}

void ChildProcess::closeOnExecAll()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return;
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own)
            continue;
        const int flags = fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
            fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    closedir(dir);
}
