#pragma once

#include "UniqueFd.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>

namespace sandbox {

// How a process ended: its exit code, or the signal that ended it.
struct ExitStatus {
    bool exited = true;
    int value = 0;

    static ExitStatus code(int c) { return {true, c}; }
    static ExitStatus killedBy(int sig) { return {false, sig}; }
    static ExitStatus fromWaitStatus(int status);

    bool operator==(const ExitStatus& other) const
    {
        return exited == other.exited && value == other.value;
    }
    bool operator!=(const ExitStatus& other) const { return !(*this == other); }
};

std::ostream& operator<<(std::ostream& os, const ExitStatus& status);

enum class Stream { Out, Err };

// A process the sandbox started, or a descendant of one that was re-parented
// to the test. It is a child of the test process until it has been reaped, so
// its pid cannot be reused while this object may still signal it.
// Used from one thread; only the output reader runs beside it.
class SandboxProcess {
public:
    // Takes the parent's ends of the child's pipes; any of them may be empty.
    SandboxProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err);
    // Kills and reaps the process when it is still running.
    ~SandboxProcess();

    SandboxProcess(const SandboxProcess&) = delete;
    SandboxProcess& operator=(const SandboxProcess&) = delete;

    pid_t pid() const { return pid_; }

    bool writeStdin(const std::string& text);
    void closeStdin();

    // False once the process has been reaped: the pid may belong to another process by then.
    bool signal(int sig);
    // Reaps the process; empty when it is still running at the time-out.
    std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
    bool running();
    // SIGKILL and a bounded wait for the end.
    void kill();

    std::string output(Stream stream = Stream::Out) const;
    // First line (complete, or the unterminated rest once the stream ended) matching.
    std::optional<std::string> waitForLine(const std::regex& pattern, std::chrono::milliseconds timeout,
                                           Stream stream = Stream::Out) const;
    std::optional<std::string> waitForLine(const std::string& contains, std::chrono::milliseconds timeout,
                                           Stream stream = Stream::Out) const;
    // Both pipes at end of file: every process holding them has closed them.
    bool waitForOutputEnd(std::chrono::milliseconds timeout) const;

private:
    void readLoop();
    std::optional<std::string> findLine(const std::regex& pattern, Stream stream) const;

    const pid_t pid_;
    std::optional<ExitStatus> status_;
    UniqueFd in_;
    UniqueFd out_;
    UniqueFd err_;
    UniqueFd wakeRead_;
    UniqueFd wakeWrite_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string outText_;
    std::string errText_;
    bool outEnded_ = true;
    bool errEnded_ = true;
    std::thread reader_;
};

} // namespace sandbox
