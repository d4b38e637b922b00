#include "core/LogItemEvent.h"

QZCL_IMPLEMENT_ANY_RECORD(LogItemEvent)

LogItemEvent::LogItemEvent(wxLogLevel level_, const wxString& text_, const wxLogRecordInfo& info_)
    : level(level_), text(text_.Clone()), info(info_)
{
}

LogItemEvent::LogItemEvent(const LogItemEvent& other) : wxObject()
{
    *this = other;
}

LogItemEvent& LogItemEvent::operator=(const LogItemEvent& other)
{
    level = other.level;
    text = other.text.Clone();
    info = other.info;
    return *this;
}
