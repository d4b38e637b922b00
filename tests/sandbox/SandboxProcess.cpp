/*
 * Wraps one child process of the test: a reader thread drains its stdout and stderr pipes into two
 * strings guarded by `mutex_`, and signals `changed_` after every read or end of file so that
 * `waitForLine` and `waitForOutputEnd` can block on it. The exit status is collected by polling
 * `waitpid` with `WNOHANG` and is then cached in `status_`, which also disables `signal`. A wake
 * pipe is the only way to stop the reader while a pipe is still open. The destructor therefore
 * kills and reaps the process first, then writes the wake byte and joins the reader.
 */
#include "SandboxProcess.h"

#include "LiteralRegex.h"
#include "Sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <stdexcept>

namespace sandbox {

namespace {

// `wait` re-checks `waitpid` every 2 ms. After SIGKILL, `kill` waits at most 5 s, which
// `scaledTimeout` stretches.
constexpr std::chrono::milliseconds kPollStep(2);
constexpr std::chrono::seconds kKillWait(5);

} // namespace

// `waitpid` is called here without `WUNTRACED`, so a status is either a death by signal or an
// exit.
ExitStatus ExitStatus::fromWaitStatus(int status)
{
    if (WIFSIGNALED(status))
        return killedBy(WTERMSIG(status));
    return code(WEXITSTATUS(status));
}

std::ostream& operator<<(std::ostream& os, const ExitStatus& status)
{
    if (status.exited)
        return os << "exit code " << status.value;
    return os << "killed by signal " << status.value;
}

SandboxProcess::SandboxProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err))
{
    // A missing pipe counts as already ended, so waiters never block on it. With both pipes
    // missing, no thread is started and the destructor skips the join.
    outEnded_ = !out_;
    errEnded_ = !err_;
    if (outEnded_ && errEnded_)
        return;
    // `poll` waits with no time-out, so the destructor needs this pipe to end the reader.
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    wakeRead_.reset(wake[0]);
    wakeWrite_.reset(wake[1]);
    reader_ = std::thread(&SandboxProcess::readLoop, this);
}

SandboxProcess::~SandboxProcess()
{
    kill();
    if (reader_.joinable()) {
        char byte = 0;
        (void)!::write(wakeWrite_.get(), &byte, 1);
        reader_.join();
    }
}

void SandboxProcess::readLoop()
{
    char buffer[4096];
    for (;;) {
        // The set is rebuilt each round. An ended stream gets fd -1, which `poll` ignores, so its
        // lasting hang-up cannot make the loop spin.
        pollfd fds[3] = {{wakeRead_.get(), POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (outEnded_ && errEnded_)
                return;
            fds[1].fd = outEnded_ ? -1 : out_.get();
            fds[2].fd = errEnded_ ? -1 : err_.get();
        }
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // A wake byte ends the loop even when output is still unread.
        if (fds[0].revents != 0)
            return;
        for (int i = 1; i < 3; ++i) {
            if (fds[i].revents == 0)
                continue;
            // After a hang-up, `read` returns 0. That, or any error other than `EINTR`, marks the
            // stream ended in the else branch below.
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // On `EINTR` the other stream is still served; this one is polled again next round.
            if (n < 0 && errno == EINTR)
                continue;
            std::lock_guard<std::mutex> lock(mutex_);
            if (n > 0)
                (i == 1 ? outText_ : errText_).append(buffer, static_cast<size_t>(n));
            else
                (i == 1 ? outEnded_ : errEnded_) = true;
            changed_.notify_all();
        }
    }
}

// Repeats `write` until partial writes cover the whole text. It returns false when stdin is closed
// or a write fails, for instance when the reader has gone. Empty text on an open stdin returns
// true.
bool SandboxProcess::writeStdin(const std::string& text)
{
    size_t done = 0;
    while (in_ && done < text.size()) {
        ssize_t n = ::write(in_.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return static_cast<bool>(in_);
}

void SandboxProcess::closeStdin() { in_.reset(); }

bool SandboxProcess::signal(int sig)
{
    if (status_)
        return false;
    return ::kill(pid_, sig) == 0;
}

// With a time-out of 0 this makes one non-blocking try. A zero return means the process is still
// running; a cached status returns at once without another `waitpid`.
std::optional<ExitStatus> SandboxProcess::wait(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + scaledTimeout(timeout);
    while (!status_) {
        int raw = 0;
        pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = ExitStatus::fromWaitStatus(raw);
            break;
        }
        // `EINTR` retries. Any other error, such as `ECHILD`, means the pid is not a child of the
        // test.
        if (r < 0 && errno != EINTR)
            throw std::runtime_error("waitpid " + std::to_string(pid_) + ": not a child of the test");
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(kPollStep);
    }
    return status_;
}

bool SandboxProcess::running() { return !wait(std::chrono::milliseconds(0)); }

// This waits only when the signal was sent. After a reap, `signal` refuses, so a second `kill`
// does nothing. If the wait times out, `status_` stays empty.
void SandboxProcess::kill()
{
    if (signal(SIGKILL))
        wait(kKillWait);
}

std::string SandboxProcess::output(Stream stream) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stream == Stream::Out ? outText_ : errText_;
}

// The caller must hold `mutex_`. For example, with "a\nb" not yet ended only "a" is tested; once
// the stream ends, "b" is tested too. Lines never include the '\n'.
std::optional<std::string> SandboxProcess::findLine(const std::regex& pattern, Stream stream) const
{
    const std::string& text = stream == Stream::Out ? outText_ : errText_;
    const bool ended = stream == Stream::Out ? outEnded_ : errEnded_;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos && !ended)
            break;
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (std::regex_search(line, pattern))
            return line;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> SandboxProcess::waitForLine(const std::regex& pattern,
                                                       std::chrono::milliseconds timeout, Stream stream) const
{
    const auto deadline = std::chrono::steady_clock::now() + scaledTimeout(timeout);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (auto line = findLine(pattern, stream))
            return line;
        const bool ended = stream == Stream::Out ? outEnded_ : errEnded_;
        // An ended stream gets no more text, so this is the last scan. A wake before the deadline
        // loops back and scans again.
        if (ended || changed_.wait_until(lock, deadline) == std::cv_status::timeout)
            return findLine(pattern, stream);
    }
}

std::optional<std::string> SandboxProcess::waitForLine(const std::string& contains,
                                                       std::chrono::milliseconds timeout, Stream stream) const
{
    return waitForLine(literalRegex(contains), timeout, stream);
}

bool SandboxProcess::waitForOutputEnd(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, scaledTimeout(timeout), [this] { return outEnded_ && errEnded_; });
}

} // namespace sandbox
