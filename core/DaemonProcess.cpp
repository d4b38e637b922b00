#include "core/DaemonProcess.h"

#include "core/UniqueFd.h"

#include <wx/filefn.h>
#include <wx/filename.h>

#include "core/ProductName.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// Loading the kernel module can take a while on a slow machine.
const int kStartWaitS = 30;
// Sent by the daemon once it serves requests; never part of a text.
const char kStartedMark = '\0';

void writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// The pid file is the daemon's to remove; one it left behind when it was
// killed names a process that has gone.
void removeStalePidFile(const wxString& pidFilePath, pid_t pid)
{
    wxCharBuffer path = pidFilePath.mb_str(wxConvLibc);
    UniqueFd fd(open(path.data(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid())
        return;
    char text[32] = {};
    const ssize_t n = read(fd.get(), text, sizeof text - 1);
    if (n > 0 && std::to_string(pid) == std::string(text, static_cast<size_t>(n)))
        DaemonProcess::removePidFile(pidFilePath);
}

// The starting process: what the daemon writes on standard error is passed
// on until it reports it started, ends, or the wait runs out.
[[noreturn]] void awaitDaemon(int readEnd, pid_t pid, const wxString& pidFilePath)
{
    std::string text;
    // Reads what is there; false at the end of the pipe (every writer gone).
    const auto take = [&](int waitMs) {
        pollfd p{readEnd, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0)
            return true;
        char buffer[4096];
        const ssize_t n = read(readEnd, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
        return n > 0 || (n < 0 && errno == EINTR);
    };
    bool open = true, ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartWaitS);
    const auto exitIfStarted = [&] {
        const size_t mark = text.find(kStartedMark);
        if (mark == std::string::npos)
            return;
        writeAll(2, text.data(), mark);
        std::exit(0);
    };
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        if (open)
            open = take(100);
        else
            poll(nullptr, 0, 10);
        exitIfStarted();
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // What it wrote last may still be in the pipe.
            for (int i = 0; open && i < 64; ++i)
                open = take(0);
            exitIfStarted();
            removeStalePidFile(pidFilePath, pid);
            ended = true;
        }
    }
    writeAll(2, text.data(), text.size());
    if (text.find_first_not_of(" \t\r\n") != std::string::npos && text.back() != '\n')
        writeAll(2, "\n", 1);
    const wxString reason =
        ended ? wxString::Format("%s did not start", kDisplayName)
              : wxString::Format("%s did not report being started within %d seconds", kDisplayName, kStartWaitS);
    const wxCharBuffer line = (reason + "\n").utf8_str();
    writeAll(2, line.data(), line.length());
    std::exit(1);
}
}  // namespace

wxString DaemonProcess::pidFilePath(const wxString& programWord)
{
    wxString path = wxString::Format("/var/run/%s.pid", wxFileName(programWord).GetFullName());
    return path.Left(254);
}

bool DaemonProcess::become(const wxString& pidFilePath)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "Failed to create daemon (pipe), %s\n", std::strerror(errno));
        return false;
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "Failed to create daemon (pid), %s\n", std::strerror(errno));
        return false;
    }
    if (pid > 0) {
        writeEnd.reset();
        awaitDaemon(readEnd.get(), pid, pidFilePath);
    }
    readEnd.reset();
    // Until start-up is complete its errors (and those of the commands it
    // runs, modprobe's among them) reach the user through the starting process.
    if (dup2(writeEnd.get(), 2) < 0)
        return false;
    startPipe_ = std::move(writeEnd);

    // Files get their modes explicitly; the mask only keeps others from writing.
    umask(022);
    if (setsid() < 0) {
        std::fprintf(stderr, "Failed to continue daemon execute, %s\n", std::strerror(errno));
        return false;
    }
    if (chdir("/") != 0) {
        std::fprintf(stderr, "Failed to set working path in daemon, %s\n", std::strerror(errno));
        return false;
    }
    if (wxDirExists("/var/run")) {
        wxCharBuffer path = pidFilePath.mb_str(wxConvLibc);
        UniqueFd fd(open(path.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd.valid()) {
            int err = errno;
            std::fprintf(stderr, "Error %d creating daemon pid file, %s", err, std::strerror(err));
        } else {
            char text[32];
            int len = std::snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
            if (write(fd.get(), text, static_cast<size_t>(len)) != len) {
                int err = errno;
                std::fprintf(stderr, "Error %d writing daemon pid file, %s", err, std::strerror(err));
            }
        }
    }
    // Standard descriptors point to /dev/null, so a later open cannot land on 0-2.
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        if (null > 2)
            close(null);
    }
    return true;
}

void DaemonProcess::reportStarted()
{
    if (!startPipe_.valid())
        return;
    std::fflush(stderr);
    writeAll(startPipe_.get(), &kStartedMark, 1);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 2);
        if (null > 2)
            close(null);
    }
    startPipe_.reset();
}

void DaemonProcess::removePidFile(const wxString& pidFilePath)
{
    wxCharBuffer path = pidFilePath.mb_str(wxConvLibc);
    if (unlink(path.data()) != 0 && errno != ENOENT) {
        int err = errno;
        std::fprintf(stderr, "Error %d,  unlinking daemon pid file, %s", err, std::strerror(err));
    }
}
