#pragma once

#include <wx/string.h>

#include <cstddef>

// Every text the program holds is valid Unicode, so that it can always be
// written back as UTF-8 (the configuration file, replies, the wire). Pure.
namespace utf8text {

constexpr wxChar32 kReplacement = 0xFFFD;

// Strict UTF-8: overlong forms, surrogates and values above U+10FFFF are
// invalid; each invalid sequence becomes one U+FFFD.
wxString decode(const char* data, size_t size);

// The text with every surrogate or value above U+10FFFF replaced by U+FFFD.
wxString valid(const wxString& text);
bool isValid(const wxString& text);

}  // namespace utf8text
