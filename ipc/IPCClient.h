#pragma once

#include <wx/string.h>

// One request to a running instance over the FIFO pair; true when a whole
// reply (ended by U+0001) came. replyText gets the reply appended.
bool sendIPCRequest(const wxString& request, wxString& replyText, wxString& errorText);
bool sendPipeRequest(const wxString& request, wxString& replyText, wxString& errorText);
