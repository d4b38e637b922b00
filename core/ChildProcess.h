#pragma once

#include <sys/types.h>

#include <functional>

// Programs the client starts (hooks, modprobe) and what they inherit.
class ChildProcess {
public:
    // Told the child's pid, which is also its process group, once it runs,
    // and 0 before it is reaped: between the two the group is certainly the
    // child's, so another thread may signal it.
    using Track = std::function<void(pid_t)>;

    // Runs `path` with `argv` and `envp` (each ending in a null pointer) in a
    // process group of its own and waits for it. The child holds no
    // descriptor beyond 0 to 2, reads /dev/null as its standard input, has an
    // empty signal mask and the default action for SIGPIPE. The raw wait
    // status; -1 (errno set) when no child could be started.
    static int run(const char* path, char* const argv[], char* const envp[], const Track& track = nullptr);
    // Sends `signal` to the process group, then SIGCONT so that a stopped
    // group acts on it.
    static void signalGroup(pid_t group, int signal);

    // Sets close-on-exec on every descriptor above 2 the process holds, for
    // those a library made without it.
    static void closeOnExecAll();
};
