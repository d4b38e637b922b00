/*
 * Folds every log record to one line with oneLineLogText and passes it to the derived target's
 * writeRecord. A clear-log event on the application object makes the target reopen its log.
 */
#include "core/CustomLog.h"

#include "core/EventIds.h"
#include "core/FileLogFormat.h"

#include <wx/app.h>

CustomLog::CustomLog()
{
    if (wxTheApp)
        subscription_ = EventSubscription(*wxTheApp, this, bindings());
}

CustomLog::~CustomLog()
{
    // The library deletes the last log target after the application.
    if (!wxTheApp)
        subscription_.release();
}

const std::vector<EventBinding<CustomLog>>& CustomLog::bindings()
{
    static const std::vector<EventBinding<CustomLog>> table = {
        {ID_CLEAR_LOG, &CustomLog::handleClearLog},
    };
    return table;
}

void CustomLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    writeRecord(level, oneLineLogText(msg), info);
}

void CustomLog::handleClearLog(wxThreadEvent& event)
{
    // Skip lets other handlers bound to the clear-log event run as well.
    event.Skip();
    reopenLog();
}
