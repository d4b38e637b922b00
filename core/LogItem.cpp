/*
 * Defines LogItem's record support and a constructor that deep-copies the text with Clone.
 */
#include "core/LogItem.h"

QZCL_IMPLEMENT_ANY_RECORD(LogItem)

LogItem::LogItem(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info)
    : level(level), text(text.Clone()), info(info)
{
}

