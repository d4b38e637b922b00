#pragma once

#include "core/DeepText.h"
#include "core/RecordSupport.h"

#include <wx/log.h>
#include <wx/object.h>
#include <wx/string.h>

// A log record the memory log has just kept, announced on the bus.
class LogItemEvent : public wxObject {
public:
    LogItemEvent() = default;
    LogItemEvent(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info);

    wxLogLevel level = 0;
    DeepText text;
    wxLogRecordInfo info;
};

QZCL_DECLARE_ANY_RECORD(LogItemEvent)
