/*
 * Turns a log record into one file line. oneLineLogText makes the text valid Unicode and escapes
 * control characters so that a record cannot break across lines. fileLogTag picks the level tag,
 * and formatFileLogLine puts the timestamp and tag in front of the text without escaping anything
 * itself.
 */
#include "core/FileLogFormat.h"

#include "core/Utf8Text.h"

#include <algorithm>

namespace {
bool isControl(wxUint32 c)
{
    // C0 controls below 0x20, DEL at 0x7F and the C1 range 0x80 to 0x9F.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}
}  // namespace

wxString oneLineLogText(const wxString& text)
{
    const wxString valid = utf8text::valid(text);
    // Text with no control character comes back as it is, and no copy is built.
    if (std::none_of(valid.begin(), valid.end(), [](wxUniChar c) { return isControl(c.GetValue()); }))
        return valid;
    wxString out;
    // Each escape adds one to five characters, so text with many escapes grows past this reserve.
    out.reserve(valid.length() + 8);
    for (wxString::const_iterator it = valid.begin(); it != valid.end(); ++it) {
        const wxUint32 c = (*it).GetValue();
        if (!isControl(c))
            out += *it;
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c <= 0x7F)
            out += wxString::Format("\\x%02X", static_cast<unsigned>(c));
        else
            out += wxString::Format("\\u%04X", static_cast<unsigned>(c));
    }
    return out;
}

wxString fileLogTag(wxLogLevel level)
{
    // Every other level, such as message, info or debug, gets the INFO tag. All four tags are
    // seven characters long, so the text always starts in the same column.
    switch (level) {
    case wxLOG_FatalError:
        return "FATAL :";
    case wxLOG_Error:
        return "ERROR :";
    case wxLOG_Warning:
        return "WARN  :";
    default:
        return "INFO  :";
    }
}

wxString formatFileLogLine(wxLogLevel level, const wxString& text, const wxDateTime& when)
{
    // The timestamp, one space and the tag come first, and the text follows the colon with no
    // space between them.
    return wxString::Format("%s ", when.Format("%Y-%m-%d %H:%M:%S")) + fileLogTag(level) + text;
}
