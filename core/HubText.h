#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>

// Texts that name a hub: the items of the manual hub list and the hub texts
// of the control requests. Every reader of such a text reads it here, so the
// connection made from a text and every later check of that text agree. Pure.

// The port of a hub text that is written without one.
constexpr int32_t kDefaultHubPort = 17602;

// The longest host name; the brackets of an IPv6 literal come on top.
constexpr size_t kMaxHubHostBytes = 253;

// The manual hub list is written whole on every change and read at every
// start: no hub is added once it holds this many entries.
constexpr size_t kMaxManualHubs = 100;

struct HostPort {
    wxString host;
    int32_t port = 0;
};

// A hub named by its relay id rather than by host and port: 21 to 29
// characters, one "-", no ":" or ".".
bool isLumenoId(const wxString& text);

// A hub host as manual hubs and their transports carry it: no blanks around
// it, without the brackets of an IPv6 literal, lower case. A normalized host
// normalizes to itself, so a host read back from the list is the one that
// was connected.
wxString normalizeHubHost(const wxString& host);

// A written port: decimal digits only, 1 to 65535.
bool readHubPort(const wxString& text, int32_t& port);

// An item of the manual hub list, "host:port": the port follows the last ":"
// (fe80::1:7573 is host fe80::1), blanks around the item, its host and its
// port are dropped, and the host is normalized. False for an item that names
// no server: no ":", a port readHubPort refuses, or no host.
bool readHubListEntry(const wxString& entry, HostPort& hub);

// Whether a manual hub list holds an item that reads as the server of this
// host and port.
bool hubListNames(const wxString& list, const wxString& host, int32_t port);

// The configuration entry that keeps who added the manual hub of this host
// and port (Asker's owner text; none: the instance, as for every entry made
// before owners were kept): "/ManualHubOwner/" and the normalized host and
// port, every character but letters, digits, "." and "-" written as "_"
// and its code in hexadecimal, so no host makes another group or key.
wxString hubOwnerKey(const wxString& host, int32_t port);
// The group of those entries.
constexpr const char kHubOwnersGroup[] = "/ManualHubOwner";

// A hub text of "MANUAL HUB ADD" and "MANUAL HUB REMOVE", trimmed: host,
// host:port, [v6]:port, [v6] or a bare IPv6 address (which has no port). The
// host keeps its brackets. No written port, or a port text that starts with
// no digit, gives 17602; otherwise the port is read by its leading digits.
HostPort parseHostPort(const wxString& text);

// Whether a hub text of a control request, read as "MANUAL HUB ADD" reads it,
// names the server at this host and port: the hosts compare normalized, a
// text without a written port names every port of its host, and one whose
// written port readHubPort refuses names nothing.
bool hubTextNames(const wxString& text, const wxString& host, int32_t port);

// What "MANUAL HUB ADD" refuses of a hub text split as parseHostPort splits
// it: a host longer than a host name can be, or a written port that
// readHubPort refuses. Relay ids are not hub texts of this kind.
enum class HubTextFault { None, HostTooLong, BadPort };
HubTextFault checkHubText(const wxString& text);
