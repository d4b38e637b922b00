#include "core/HubText.h"

bool isLumenoId(const wxString& text)
{
    if (text.length() < 21 || text.length() > 29)
        return false;
    if (text.find(':') != wxString::npos || text.find('.') != wxString::npos)
        return false;
    return text.Freq('-') == 1;
}

wxString normalizeHubHost(const wxString& host)
{
    wxString text = host;
    text.Trim(true).Trim(false);
    if (text.length() >= 2 && text.StartsWith("[") && text.EndsWith("]"))
        text = text.Mid(1, text.length() - 2);
    return text.Lower();
}
