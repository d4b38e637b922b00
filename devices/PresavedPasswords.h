#pragma once

#include <wx/string.h>

#include <cstdint>
#include <vector>

// The saved device passwords as one text: comma-separated fields that
// alternate device name ("<qualifier>.<address>") and password. Names and
// passwords are compared as whole fields, never as parts of the text; a
// name may occur more than once and the first pair counts.
class PresavedPasswords {
public:
    enum class Saved { Added, AlreadyThere, HasComma };

    static wxString deviceName(const wxString& qualifier, uint32_t address);
    // The password of the first pair with this name; false when there is none.
    static bool lookup(const wxString& list, const wxString& name, wxString& password);
    // Appends the pair unless the list holds that very pair; a name or
    // password with a "," cannot be held by the format and is refused.
    static Saved append(wxString& list, const wxString& name, const wxString& password);
    // Removes the first pair with this name; false (list unchanged) when none.
    static bool removeFirst(wxString& list, const wxString& name);

private:
    // An empty text has no field; otherwise every "," ends one.
    static std::vector<wxString> fields(const wxString& list);
    static wxString join(const std::vector<wxString>& fields);
};
