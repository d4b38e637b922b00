#include "core/MessageBoxEvent.h"

QZCL_IMPLEMENT_ANY_RECORD(MessageBoxEvent)

MessageBoxEvent::MessageBoxEvent(const wxString& text_, int64_t style_) : text(text_.Clone()), style(style_)
{
}

