#pragma once

#include <wx/datetime.h>
#include <wx/log.h>
#include <wx/string.h>

// The file log's line: "%Y-%m-%d %H:%M:%S " then the level tag and the text.
wxString fileLogTag(wxLogLevel level);
// A record's text as one line of the log, whoever chose its parts (a
// request, a server, a hub text, a peer): line feed, carriage return and
// tab become "\n", "\r" and "\t", the other C0 controls and DEL "\xHH",
// the C1 controls "\u00HH", what is not Unicode U+FFFD; the rest is kept.
wxString oneLineLogText(const wxString& text);
wxString formatFileLogLine(wxLogLevel level, const wxString& text, const wxDateTime& when);
