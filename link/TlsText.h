#pragma once

#include <wx/string.h>

#include <cstddef>

// Pure text helpers of the TLS client: which client certificate a server
// gets, how a peer certificate's description becomes one line, and how the
// library's codes are printed.
namespace tlstext {

// The path of "/General/SSLClientCert" for host:port: the item
// "host:port|path" (host and port compared without regard to case, matched
// only at the start of an item), else the first item without "|". Empty when
// neither exists.
wxString selectClientCertPath(const wxString& setting, const wxString& host, int port);

// The first `written` characters of a certificate description with every
// line feed, carriage return and tab turned into a blank; `written` is
// clamped to `capacity`.
wxString peerInfoLine(const char* text, int written, std::size_t capacity);

// The library's text for a negative code, at most 255 bytes.
wxString errorText(int code);

}  // namespace tlstext
