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

// Texts from servers and the network, once taken in: every control character
// (C0, DEL, C1), which a terminal would obey, and every character XML 1.0
// cannot carry (U+FFFE, U+FFFF and what `valid` replaces) becomes U+FFFD.
// Names keep no control at all; texts of several lines keep line feeds and
// tabs.
enum class Lines { Single, Multi };
wxString printable(const wxString& text, Lines lines = Lines::Single);

}  // namespace utf8text
