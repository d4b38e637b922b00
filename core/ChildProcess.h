#pragma once

// Programs the client starts (hooks, modprobe) and what they inherit.
class ChildProcess {
public:
    // Runs `path` with `argv` and `envp` (each ending in a null pointer) and
    // waits for it. The child holds no descriptor beyond 0 to 2, an empty
    // signal mask and the default action for SIGPIPE. The raw wait status;
    // -1 (errno set) when no child could be started.
    static int run(const char* path, char* const argv[], char* const envp[]);

    // Sets close-on-exec on every descriptor above 2 the process holds, for
    // those a library made without it.
    static void closeOnExecAll();
};
