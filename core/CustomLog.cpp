#include "core/CustomLog.h"

#include "core/EventIds.h"

#include <wx/app.h>

CustomLog::CustomLog()
{
    if (wxTheApp)
        wxTheApp->Bind(wxEVT_THREAD, &CustomLog::handleClearLog, this, ID_CLEAR_LOG);
}

CustomLog::~CustomLog()
{
    if (wxTheApp)
        wxTheApp->Unbind(wxEVT_THREAD, &CustomLog::handleClearLog, this, ID_CLEAR_LOG);
}

void CustomLog::handleClearLog(wxThreadEvent& event)
{
    event.Skip();
    reopenLog();
}
