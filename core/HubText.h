#pragma once

#include <wx/string.h>

#include <cstddef>

// Texts that name a hub. Pure.

// A hub named by its relay id rather than by host and port: 21 to 29
// characters, one "-", no ":" or ".".
bool isLumenoId(const wxString& text);

// A hub host as manual hubs and their transports carry it: trimmed, without
// the brackets of an IPv6 literal, lower case.
wxString normalizeHubHost(const wxString& host);

// The manual hub list is written whole on every change and read at every
// start: no hub is added once it holds this many entries.
constexpr size_t kMaxManualHubs = 100;

// Whether a comma-separated list of "host:port" hubs (the user's manual
// hubs) holds the hub of this host and port.
bool hubListNames(const wxString& list, const wxString& host, long port);
