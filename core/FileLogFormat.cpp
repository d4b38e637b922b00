#include "core/FileLogFormat.h"

wxString fileLogTag(wxLogLevel level)
{
    switch (level) {
    case wxLOG_FatalError:
        return "FATAL :";
    case wxLOG_Error:
        return "ERROR :";
    case wxLOG_Warning:
        return "WARN  :";
    default:
        return "INFO  :";
    }
}

wxString formatFileLogLine(wxLogLevel level, const wxString& text, const wxDateTime& when)
{
    return wxString::Format("%s ", when.Format("%Y-%m-%d %H:%M:%S")) + fileLogTag(level) + text;
}
