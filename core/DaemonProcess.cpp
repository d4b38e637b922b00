#include "core/DaemonProcess.h"

#include "core/UniqueFd.h"

#include <wx/filefn.h>
#include <wx/filename.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

wxString DaemonProcess::pidFilePath(const wxString& programWord)
{
    wxString path = wxString::Format("/var/run/%s.pid", wxFileName(programWord).GetFullName());
    return path.Left(254);
}

bool DaemonProcess::become(const wxString& pidFilePath)
{
    pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "Failed to create daemon (pid), %s\n", std::strerror(errno));
        return false;
    }
    if (pid > 0)
        std::exit(0);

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
        dup2(null, 2);
        if (null > 2)
            close(null);
    }
    return true;
}

void DaemonProcess::removePidFile(const wxString& pidFilePath)
{
    wxCharBuffer path = pidFilePath.mb_str(wxConvLibc);
    if (unlink(path.data()) != 0 && errno != ENOENT) {
        int err = errno;
        std::fprintf(stderr, "Error %d,  unlinking daemon pid file, %s", err, std::strerror(err));
    }
}
