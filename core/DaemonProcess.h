#pragma once

#include <wx/string.h>

// The service form of the process: detached from its terminal and session,
// its pid in a file that goes at the end.
class DaemonProcess {
public:
    // "/var/run/<program file name>.pid", at most 254 characters.
    static wxString pidFilePath(const wxString& programWord);
    // Forks (the parent exits), starts a session, writes the pid file and
    // points the standard descriptors at /dev/null. Errors go to stderr;
    // false when the process cannot go on as a service.
    static bool become(const wxString& pidFilePath);
    static void removePidFile(const wxString& pidFilePath);
};
