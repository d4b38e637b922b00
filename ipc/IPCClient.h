#pragma once

#include <wx/string.h>

#include <string>

// One request to a running instance: over the local socket when an
// instance of root or of this user listens there, else over the FIFO pair.
// True when a whole reply came; replyText gets the reply appended.
bool sendIPCRequest(const wxString& request, wxString& replyText, wxString& errorText);
// The socket exchange alone; `reached` is false when no trusted instance
// listens at `socketPath` (the caller then uses the FIFOs).
bool sendSocketRequest(const std::string& socketPath, const wxString& request, wxString& replyText,
                       wxString& errorText, bool& reached);
bool sendPipeRequest(const wxString& request, wxString& replyText, wxString& errorText);
