#pragma once

#include <wx/datetime.h>
#include <wx/log.h>
#include <wx/string.h>

// The file log's line: "%Y-%m-%d %H:%M:%S " then the level tag and the text.
wxString fileLogTag(wxLogLevel level);
wxString formatFileLogLine(wxLogLevel level, const wxString& text, const wxDateTime& when);
