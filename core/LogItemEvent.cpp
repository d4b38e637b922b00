/*
 * Defines LogItemEvent's record support and a constructor that deep-copies the text with Clone.
 */
#include "core/LogItemEvent.h"

QZCL_IMPLEMENT_ANY_RECORD(LogItemEvent)

LogItemEvent::LogItemEvent(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info)
    : level(level), text(text.Clone()), info(info)
{
}

