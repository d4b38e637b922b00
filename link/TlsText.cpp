/*
 * Pure text helpers for the TLS client. One picks a client certificate path from a comma-separated
 * setting for one host and port. One flattens the library's certificate description into a single
 * printable line. One turns a library error code into text.
 */
#include "link/TlsText.h"

#include "core/Utf8Text.h"

#include <mbedtls/error.h>

#include <string>

namespace tlstext {

wxString selectClientCertPath(const wxString& setting, const wxString& host, int port)
{
    // The key is "HOST:PORT|" in upper case, for example host "srv" and port 443 give "SRV:443|".
    // An empty host still yields a key, so the loop below always runs.
    const wxString key = wxString::Format("%s:%u|", host, static_cast<unsigned>(port)).Upper();
    const wxString raised = setting.Upper();
    // Upper-casing keeps positions only when it keeps the length; otherwise
    // the setting's own text is matched as written.
    const wxString& haystack = raised.length() == setting.length() ? raised : setting;
    size_t from = 0;
    while (!key.empty()) {
        const size_t at = haystack.find(key, from);
        if (at == wxString::npos)
            break;
        // A hit counts only at the start of an item. In "a,xsrv:443|p" the key is found at 3, but
        // it follows 'x', so the search goes on from 4 and falls through to the fallback.
        if (at == 0 || setting[at - 1] == ',') {
            const size_t start = at + key.length();
            const size_t end = setting.find(',', start);
            return setting.substr(start, end == wxString::npos ? wxString::npos : end - start);
        }
        from = at + 1;
    }
    // Fallback: the first item without '|'. For another host, "h:1|c.pem,d.pem" gives "d.pem".
    // Because the loop runs while start <= length, a trailing comma as in "h:1|x," yields an empty
    // item and so returns "".
    size_t start = 0;
    while (start <= setting.length()) {
        size_t end = setting.find(',', start);
        if (end == wxString::npos)
            end = setting.length();
        const wxString item = setting.substr(start, end - start);
        if (item.find('|') == wxString::npos)
            return item;
        start = end + 1;
    }
    return wxString();
}

wxString peerInfoLine(const char* text, int written, std::size_t capacity)
{
    if (text == nullptr || written <= 0)
        return wxString();
    std::size_t n = static_cast<std::size_t>(written);
    if (n > capacity)
        n = capacity;
    // Clamped to `capacity`, then cut at the first zero byte, so bytes past the terminator are
    // never decoded.
    std::string line(text, n);
    const std::size_t nul = line.find('\0');
    if (nul != std::string::npos)
        line.resize(nul);
    for (char& c : line)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    // The certificate's names are the server's texts.
    return utf8text::printable(utf8text::decode(line.data(), line.size()));
}

wxString errorText(int code)
{
    char text[256] = {};
    mbedtls_strerror(code, text, sizeof text);
    return wxString(text, wxConvLibc);
}

}  // namespace tlstext
