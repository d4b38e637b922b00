#include "core/LogItem.h"

QZCL_IMPLEMENT_ANY_RECORD(LogItem)

LogItem::LogItem(wxLogLevel level_, const wxString& text_, const wxLogRecordInfo& info_)
    : level(level_), text(text_.Clone()), info(info_)
{
}

