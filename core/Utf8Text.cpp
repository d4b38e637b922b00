/*
 * Decodes UTF-8 bytes into wxString and cleans existing text by putting kReplacement in place of
 * what cannot stand. When decoding, that means malformed, overlong, surrogate or out-of-range
 * sequences. In valid it means invalid code points, and in printable it also means control
 * characters and U+FFFE and U+FFFF. valid and printable check the whole text first and return it
 * as it is when nothing needs replacing.
 */
#include "core/Utf8Text.h"

#include <algorithm>

namespace utf8text {
namespace {
bool validPoint(wxChar32 c)
{
    return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

bool printablePoint(wxChar32 c, Lines lines)
{
    // Below space, only Multi keeps line feed and tab; carriage return and other controls are
    // always replaced.
    if (c < 0x20)
        return lines == Lines::Multi && (c == '\n' || c == '\t');
    if (c >= 0x7F && c <= 0x9F)
        return false;
    return validPoint(c) && c != 0xFFFE && c != 0xFFFF;
}

bool continuation(unsigned char b)
{
    // Continuation bytes have the form 10xxxxxx, which is 0x80 to 0xBF.
    return (b & 0xC0) == 0x80;
}
}  // namespace

wxString decode(const char* data, size_t size)
{
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    wxString text;
    text.reserve(size);
    size_t i = 0;
    while (i < size) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            text += wxUniChar(static_cast<wxChar32>(b));
            ++i;
            continue;
        }
        size_t extra;
        wxChar32 c;
        // The smallest value of each length rules out overlong forms.
        wxChar32 minimum;
        if ((b & 0xE0) == 0xC0) {
            extra = 1, c = b & 0x1F, minimum = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2, c = b & 0x0F, minimum = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3, c = b & 0x07, minimum = 0x10000;
        } else {
            // A stray continuation byte, or a lead byte of 0xF8 or above, becomes one replacement
            // for that single byte.
            text += wxUniChar(kReplacement);
            ++i;
            continue;
        }
        size_t taken = 1;
        // Stops at the end of data or at the first byte that is not a continuation, and that byte
        // then starts the next character. For example, E2 82 41 gives one replacement and then
        // 'A'.
        while (taken <= extra && i + taken < size && continuation(p[i + taken])) {
            c = (c << 6) | (p[i + taken] & 0x3F);
            ++taken;
        }
        // C0 80 builds 0, which is below the minimum 0x80, so both bytes become one replacement.
        // F4 90 80 80 builds 0x110000, which validPoint rejects.
        if (taken == extra + 1 && c >= minimum && validPoint(c))
            text += wxUniChar(c);
        else
            text += wxUniChar(kReplacement);
        i += taken;
    }
    return text;
}

bool isValid(const wxString& text)
{
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
        if (!validPoint(static_cast<wxChar32>((*it).GetValue())))
            return false;
    }
    return true;
}

wxString valid(const wxString& text)
{
    if (isValid(text))
        return text;
    wxString out;
    out.reserve(text.length());
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
        const wxChar32 c = static_cast<wxChar32>((*it).GetValue());
        out += wxUniChar(validPoint(c) ? c : kReplacement);
    }
    return out;
}

wxString printable(const wxString& text, Lines lines)
{
    if (std::all_of(text.begin(), text.end(),
                    [lines](wxUniChar c) { return printablePoint(static_cast<wxChar32>(c.GetValue()), lines); }))
        return text;
    wxString out;
    out.reserve(text.length());
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
        const wxChar32 c = static_cast<wxChar32>((*it).GetValue());
        out += wxUniChar(printablePoint(c, lines) ? c : kReplacement);
    }
    return out;
}

}  // namespace utf8text
