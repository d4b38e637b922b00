#pragma once

#include "core/RecordSupport.h"

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// A text for the user with a wxWidgets message-box style.
class MessageBoxEvent : public wxObject {
public:
    MessageBoxEvent() = default;
    MessageBoxEvent(const wxString& text, int64_t style);
    MessageBoxEvent(const MessageBoxEvent& other);
    MessageBoxEvent& operator=(const MessageBoxEvent& other);

    wxString text;
    int64_t style = 0;
};

QZCL_DECLARE_ANY_RECORD(MessageBoxEvent)
