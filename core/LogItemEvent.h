#pragma once

#include "core/RecordSupport.h"

#include <wx/log.h>
#include <wx/object.h>
#include <wx/string.h>

// A log record the memory log has just kept, announced on the bus.
class LogItemEvent : public wxObject {
public:
    LogItemEvent() = default;
    LogItemEvent(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info);
    LogItemEvent(const LogItemEvent& other);
    LogItemEvent& operator=(const LogItemEvent& other);

    wxLogLevel level = 0;
    wxString text;
    wxLogRecordInfo info;
};

QZCL_DECLARE_ANY_RECORD(LogItemEvent)
