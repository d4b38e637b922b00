#include "core/HubText.h"

#include <wx/arrstr.h>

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

bool hubListNames(const wxString& list, const wxString& host, long port)
{
    const wxString wanted = normalizeHubHost(host);
    for (const wxString& item : wxSplit(list, ',', '\0')) {
        const int colon = item.Find(':', true);
        long itemPort = 0;
        if (colon == wxNOT_FOUND || !item.Mid(static_cast<size_t>(colon) + 1).Trim(true).Trim(false).ToLong(&itemPort, 10))
            continue;
        if (itemPort == port && normalizeHubHost(item.Left(static_cast<size_t>(colon))) == wanted)
            return true;
    }
    return false;
}
