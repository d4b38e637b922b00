/*
 * Appends each edit in call order and returns the same object, so that calls chain.
 */
#include "core/ConfigEdits.h"

ConfigEdits& ConfigEdits::set(const wxString& key, const wxString& value)
{
    edits_.push_back(Edit{Kind::Set, key, value});
    return *this;
}

ConfigEdits& ConfigEdits::setBool(const wxString& key, bool value)
{
    // A boolean becomes the text "1" or "0" through set.
    return set(key, value ? "1" : "0");
}

ConfigEdits& ConfigEdits::setLong(const wxString& key, long value)
{
    return set(key, wxString::Format("%ld", value));
}

ConfigEdits& ConfigEdits::remove(const wxString& key)
{
    // Removals carry an empty value, which their kind ignores.
    edits_.push_back(Edit{Kind::Remove, key, wxString()});
    return *this;
}

ConfigEdits& ConfigEdits::removeGroup(const wxString& key)
{
    edits_.push_back(Edit{Kind::RemoveGroup, key, wxString()});
    return *this;
}

ConfigEdits& ConfigEdits::saveLater()
{
    // Only a flag is set, so it may come before or after any edit.
    later_ = true;
    return *this;
}
