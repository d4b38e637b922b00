#pragma once

#include <wx/string.h>

#include <vector>

// The edits of one change, in order. The store applies them all to a copy
// and takes the copy only once one save wrote it, so a request's change is
// saved whole or not at all and nothing acts on it before.
class ConfigEdits {
public:
    enum class Kind { Set, Remove, RemoveGroup };
    struct Edit {
        Kind kind;
        wxString key;
        wxString value;
    };

    ConfigEdits& set(const wxString& key, const wxString& value);
    // "1" or "0", as the library writes a boolean.
    ConfigEdits& setBool(const wxString& key, bool value);
    ConfigEdits& setLong(const wxString& key, long value);
    // A removal of what the system-wide file holds is recorded in the
    // per-user file as the key with an empty value, so that it lasts.
    ConfigEdits& remove(const wxString& key);
    ConfigEdits& removeGroup(const wxString& key);
    // Held in memory and written with the next save (an integer written
    // without its flush).
    ConfigEdits& saveLater();

    const std::vector<Edit>& edits() const { return edits_; }
    bool empty() const { return edits_.empty(); }
    bool savedLater() const { return later_; }

private:
    std::vector<Edit> edits_;
    bool later_ = false;
};
