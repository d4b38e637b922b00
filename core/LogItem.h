#pragma once

#include "core/DeepText.h"
#include "core/RecordSupport.h"

#include <wx/log.h>
#include <wx/object.h>
#include <wx/string.h>

// One log record as the memory log keeps it.
class LogItem : public wxObject {
public:
    LogItem() = default;
    LogItem(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info);

    wxLogLevel level = 0;
    DeepText text;
    wxLogRecordInfo info;
};

QZCL_DECLARE_ANY_RECORD(LogItem)
