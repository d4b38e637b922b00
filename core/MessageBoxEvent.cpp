#include "core/MessageBoxEvent.h"

QZCL_IMPLEMENT_ANY_RECORD(MessageBoxEvent)

MessageBoxEvent::MessageBoxEvent(const wxString& text_, int64_t style_) : text(text_.Clone()), style(style_)
{
}

MessageBoxEvent::MessageBoxEvent(const MessageBoxEvent& other) : wxObject()
{
    *this = other;
}

MessageBoxEvent& MessageBoxEvent::operator=(const MessageBoxEvent& other)
{
    text = other.text.Clone();
    style = other.style;
    return *this;
}
