/*
 * Reads and edits the comma-separated password text by splitting it into fields and joining them
 * again, with names at even indices and each password right after. The i + 1 < size bound in every
 * loop skips a trailing field that has no partner.
 */
#include "devices/PresavedPasswords.h"

wxString PresavedPasswords::deviceName(const wxString& qualifier, uint32_t address)
{
    // For example, qualifier "hub" and address 7 give "hub.7".
    return wxString::Format("%s.%u", qualifier, address);
}

bool PresavedPasswords::lookup(const wxString& list, const wxString& name, wxString& password)
{
    const std::vector<wxString> f = fields(list);
    // Stepping by two keeps to names; with fields a,1,b the lone b never matches.
    for (size_t i = 0; i + 1 < f.size(); i += 2) {
        if (f[i] == name) {
            password = f[i + 1];
            return true;
        }
    }
    return false;
}

PresavedPasswords::Saved PresavedPasswords::append(wxString& list, const wxString& name, const wxString& password)
{
    // A comma would split the field and put every later pair out of step, so such a pair is
    // refused.
    if (name.find(',') != wxString::npos || password.find(',') != wxString::npos)
        return Saved::HasComma;
    std::vector<wxString> f = fields(list);
    for (size_t i = 0; i + 1 < f.size(); i += 2)
        if (f[i] == name && f[i + 1] == password)
            return Saved::AlreadyThere;
    // A hand-edited list may end in a name without password; pad it, or the
    // new pair would be read one field out of step.
    if (f.size() % 2 != 0)
        f.emplace_back();
    f.push_back(name);
    f.push_back(password);
    list = join(f);
    return Saved::Added;
}

bool PresavedPasswords::removeFirst(wxString& list, const wxString& name)
{
    std::vector<wxString> f = fields(list);
    for (size_t i = 0; i + 1 < f.size(); i += 2) {
        if (f[i] == name) {
            // The name and its password go together, so the fields stay paired.
            f.erase(f.begin() + static_cast<std::ptrdiff_t>(i), f.begin() + static_cast<std::ptrdiff_t>(i + 2));
            list = join(f);
            return true;
        }
    }
    return false;
}

std::vector<wxString> PresavedPasswords::fields(const wxString& list)
{
    std::vector<wxString> out;
    // Empty text gives no field rather than one empty field, so the first append writes
    // "name,password" without a leading comma.
    if (list.empty())
        return out;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        if (comma == wxString::npos) {
            // The last field is what follows the final comma: "a,b," splits into a, b and an empty
            // field.
            out.push_back(list.substr(start));
            return out;
        }
        out.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
}

wxString PresavedPasswords::join(const std::vector<wxString>& fields)
{
    wxString out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i != 0)
            out += ',';
        out += fields[i];
    }
    return out;
}
