/*
 * Reads and compares the texts that name a hub. Manual hub list items go through readHubListEntry,
 * and control-request hub texts are split by requestPortColon so that a bare IPv6 address keeps
 * all its colons. normalizeHubHost gives the single host form that every comparison uses, and
 * readHubPort gives the single strict port rule. hubOwnerKey turns a normalized host and port into
 * a configuration key. No function keeps state.
 */
#include "core/HubText.h"

#include <wx/arrstr.h>

#include <climits>

namespace {

constexpr int32_t kMaxHubPort = 65535;

wxString trimmed(const wxString& text)
{
    wxString t = text;
    t.Trim(true).Trim(false);
    return t;
}

bool isDigit(wxUniChar c)
{
    return c >= '0' && c <= '9';
}

// Where the port of a request's hub text begins: after the last ":" when it
// follows a "]", or after the only ":" of a text without "]". npos when no
// port is written.
size_t requestPortColon(const wxString& text)
{
    const size_t bracket = text.find(']');
    const size_t lastColon = text.rfind(':');
    if (lastColon == wxString::npos)
        return wxString::npos;
    // When the text has a "]", a port is written only if the last colon comes after it: "[::1]:80"
    // has a port and "[::1]" has none. Without a "]", only a text with exactly one colon has a
    // port, so "host:80" splits but "fe80::1" stays whole.
    const bool written = bracket != wxString::npos ? lastColon > bracket : text.find(':') == lastColon;
    return written ? lastColon : wxString::npos;
}

// Leading decimal digits, held at INT32_MAX; the text starts with a digit.
int32_t leadingDigits(const wxString& text)
{
    // The value is held in a long long and checked after each digit, so it never overflows. For
    // example, "99999999999" stops at INT32_MAX as soon as the running value passes it.
    long long n = 0;
    for (wxUniChar c : text) {
        if (!isDigit(c))
            break;
        n = n * 10 + (c.GetValue() - '0');
        if (n > INT32_MAX)
            return INT32_MAX;
    }
    return static_cast<int32_t>(n);
}

}  // namespace

bool isLumenoId(const wxString& text)
{
    // The length bounds are checked first, then the characters that would make the text a host or
    // a host:port.
    if (text.length() < 21 || text.length() > 29)
        return false;
    if (text.find(':') != wxString::npos || text.find('.') != wxString::npos)
        return false;
    return text.Freq('-') == 1;
}

wxString normalizeHubHost(const wxString& host)
{
    wxString text = trimmed(host);
    // Each pass takes two characters off, so the loop ends.
    while (text.length() >= 2 && text.StartsWith("[") && text.EndsWith("]"))
        text = trimmed(text.Mid(1, text.length() - 2));
    return text.Lower();
}

bool readHubPort(const wxString& text, int32_t& port)
{
    // No number of more than five characters can lie between 1 and 65535. The same limit keeps the
    // sum below within int32_t.
    if (text.empty() || text.length() > 5)
        return false;
    int32_t value = 0;
    for (wxUniChar c : text) {
        if (!isDigit(c))
            return false;
        value = value * 10 + static_cast<int32_t>(c.GetValue() - '0');
    }
    // Zero and values such as 70000 are refused once all the digits have been read.
    if (value < 1 || value > kMaxHubPort)
        return false;
    port = value;
    return true;
}

bool readHubListEntry(const wxString& entry, HostPort& hub)
{
    // The last colon is used, so "[::1]:80" splits into "[::1]", which normalizes to "::1", and
    // port 80.
    const size_t colon = entry.rfind(':');
    if (colon == wxString::npos)
        return false;
    int32_t port = 0;
    if (!readHubPort(trimmed(entry.substr(colon + 1)), port))
        return false;
    const wxString host = normalizeHubHost(entry.substr(0, colon));
    if (host.empty())
        return false;
    hub.host = host;
    hub.port = port;
    return true;
}

bool hubListNames(const wxString& list, const wxString& host, int32_t port)
{
    const wxString wanted = normalizeHubHost(host);
    // With '\0' as the escape character, the list is split at every comma. An item that does not
    // read is skipped and does not fail the whole list.
    for (const wxString& item : wxSplit(list, ',', '\0')) {
        HostPort hub;
        // Both hosts are normalized, so "[FE80::1]:80" in the list matches a request for fe80::1
        // on port 80.
        if (readHubListEntry(item, hub) && hub.port == port && hub.host == wanted)
            return true;
    }
    return false;
}

wxString hubOwnerKey(const wxString& host, int32_t port)
{
    wxString entry;
    for (wxUniChar c : wxString::Format("%s:%d", normalizeHubHost(host), static_cast<int>(port))) {
        // Only ASCII letters, digits, "." and "-" pass through, and even "_" is escaped. For
        // example, fe80::1 on port 80 gives "fe80_3a_3a1_3a80".
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '.' || c == '-';
        if (plain)
            entry += c;
        else
            entry += wxString::Format("_%x", static_cast<unsigned>(c.GetValue()));
    }
    return wxString(kHubOwnersGroup) + "/" + entry;
}

HostPort parseHostPort(const wxString& text)
{
    const wxString t = trimmed(text);
    const size_t colon = requestPortColon(t);
    HostPort hp;
    // When no port is written, the whole trimmed text is the host, brackets included, and the port
    // is the default.
    if (colon == wxString::npos) {
        hp.host = t;
        hp.port = kDefaultHubPort;
        return hp;
    }
    hp.host = t.substr(0, colon);
    const wxString port = t.substr(colon + 1);
    // A port text that starts with a digit is read by its leading digits, so "80x" gives 80. Any
    // other port text gives the default, including the empty one after a trailing colon.
    hp.port = !port.empty() && isDigit(port[0]) ? leadingDigits(port) : kDefaultHubPort;
    return hp;
}

bool hubTextNames(const wxString& text, const wxString& host, int32_t port)
{
    const wxString t = trimmed(text);
    const size_t colon = requestPortColon(t);
    const wxString named = normalizeHubHost(colon == wxString::npos ? t : t.substr(0, colon));
    // An empty host names nothing, even when host is empty too.
    if (named.empty() || named != normalizeHubHost(host))
        return false;
    int32_t written = 0;
    // A text with no written port matches every port. A written port must pass readHubPort and
    // equal port.
    return colon == wxString::npos || (readHubPort(t.substr(colon + 1), written) && written == port);
}

HubTextFault checkHubText(const wxString& text)
{
    const wxString t = trimmed(text);
    const size_t colon = requestPortColon(t);
    // The host keeps its brackets here, as parseHostPort keeps them. Its length is counted in
    // UTF-8 bytes, with two bytes allowed for the brackets.
    const wxString host = colon == wxString::npos ? t : t.substr(0, colon);
    // Brackets around an IPv6 literal are no part of a name.
    if (host.utf8_str().length() > kMaxHubHostBytes + (t.find(']') != wxString::npos ? 2 : 0))
        return HubTextFault::HostTooLong;
    int32_t port = 0;
    // A port is checked only when a colon splits one off. An empty port, as in "host:", fails
    // here, although parseHostPort gives that text the default port.
    if (colon != wxString::npos && !readHubPort(t.substr(colon + 1), port))
        return HubTextFault::BadPort;
    return HubTextFault::None;
}
