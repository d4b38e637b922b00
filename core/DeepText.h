#pragma once

#include <wx/string.h>

// A text member whose copies share no buffer with their source: records are
// copied into events on one thread and read on another, and wxString
// promises nothing about sharing between threads. With it a record class
// keeps the compiler's copy operations.
class DeepText : public wxString {
public:
    DeepText() = default;
    DeepText(const wxString& text) : wxString(text.Clone()) {}
    DeepText(const char* text) : wxString(text) {}
    DeepText(const wchar_t* text) : wxString(text) {}
    DeepText(const DeepText& other) : wxString(other.Clone()) {}

    DeepText& operator=(const DeepText& other)
    {
        if (this != &other)
            wxString::operator=(other.Clone());
        return *this;
    }
    DeepText& operator=(const wxString& text)
    {
        wxString::operator=(text.Clone());
        return *this;
    }
    DeepText& operator=(const char* text)
    {
        wxString::operator=(text);
        return *this;
    }
    DeepText& operator=(const wchar_t* text)
    {
        wxString::operator=(text);
        return *this;
    }
};

// Passed to wxString::Format and the log functions as the text it is.
template <>
struct wxArgNormalizerWchar<const DeepText&> : public wxArgNormalizerWchar<const wxString&> {
    wxArgNormalizerWchar(const wxString& value, const wxFormatString* fmt, unsigned index)
        : wxArgNormalizerWchar<const wxString&>(value, fmt, index)
    {
    }
};
template <>
struct wxArgNormalizerWchar<DeepText> : public wxArgNormalizerWchar<const wxString&> {
    wxArgNormalizerWchar(const wxString& value, const wxFormatString* fmt, unsigned index)
        : wxArgNormalizerWchar<const wxString&>(value, fmt, index)
    {
    }
};
template <>
struct wxFormatStringArgumentFinder<DeepText> : public wxFormatStringArgumentFinder<const wxString&> {
};
