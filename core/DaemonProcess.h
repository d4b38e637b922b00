#pragma once

#include "core/UniqueFd.h"

#include <wx/string.h>

// The service form of the process: detached from its terminal and session,
// its pid in a file that goes at the end.
class DaemonProcess {
public:
    // "/var/run/<program file name>.pid", at most 254 characters.
    static wxString pidFilePath(const wxString& programWord);
    // Forks and starts a session, writes the pid file and points the
    // standard descriptors at /dev/null, standard error at the starting
    // process until reportStarted(). The starting process never returns: it
    // exits 0 once the daemon reports it started, else copies what the daemon
    // wrote on standard error to its own and exits 1. Errors go to stderr;
    // false when the process cannot go on as a service.
    bool become(const wxString& pidFilePath);
    // Start-up is complete: the starting process may exit 0.
    void reportStarted();
    static void removePidFile(const wxString& pidFilePath);

private:
    // The daemon's end of the pipe to the starting process, until it started.
    UniqueFd startPipe_;
};
