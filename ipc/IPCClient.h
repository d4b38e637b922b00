#pragma once

#include <wx/string.h>

#include <sys/types.h>

#include <string>

// One request to a running instance: over the local socket when an
// instance of root or of this user listens there, else over the FIFO pair,
// except for a request with a password when something else holds the socket.
// True when a whole reply came; replyText gets the reply appended.
bool sendIPCRequest(const wxString& request, wxString& replyText, wxString& errorText);

enum class SocketReach {
    Absent,   // nothing listens at the path
    Refused,  // a listener of another user, or one that did not take the connection in time
    Reached,  // the exchange ran with a trusted instance
};
// The socket exchange alone.
bool sendSocketRequest(const std::string& socketPath, const wxString& request, wxString& replyText,
                       wxString& errorText, SocketReach& reach);
// The process id of the instance of root or of this user listening on the
// local socket (no request is sent); 0 when there is none.
pid_t socketInstancePid(const std::string& socketPath);
// The FIFOs are used only when they are FIFOs of root or of this user.
bool sendPipeRequest(const wxString& request, wxString& replyText, wxString& errorText);
