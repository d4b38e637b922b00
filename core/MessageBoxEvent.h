#pragma once

#include "core/DeepText.h"
#include "core/RecordSupport.h"

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// The wxWidgets message-box styles the client asks for; the numbers are
// what a user interface receives.
enum class MessageBoxStyle : int64_t {
    Warning = 260,       // wxOK | wxICON_EXCLAMATION
    Error = 516,         // wxOK | wxICON_ERROR
    Information = 2052,  // wxOK | wxICON_INFORMATION
};

// A text for the user with a wxWidgets message-box style.
class MessageBoxEvent : public wxObject {
public:
    MessageBoxEvent() = default;
    MessageBoxEvent(const wxString& text, int64_t style);
    MessageBoxEvent(const wxString& text, MessageBoxStyle style) : MessageBoxEvent(text, static_cast<int64_t>(style)) {}

    DeepText text;
    int64_t style = 0;
};

QZCL_DECLARE_ANY_RECORD(MessageBoxEvent)
