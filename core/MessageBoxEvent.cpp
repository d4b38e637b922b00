#include "core/MessageBoxEvent.h"

QZCL_IMPLEMENT_ANY_RECORD(MessageBoxEvent)

MessageBoxEvent::MessageBoxEvent(const wxString& text, int64_t style) : text(text.Clone()), style(style)
{
}

