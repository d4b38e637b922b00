/*
 * Turns a connection snapshot into a "connection" XML element. Each field becomes an attribute
 * through the XmlAttributes helpers, and the connection time is written as local ISO date-and-time
 * text.
 */
#include "core/ConnectionEvent.h"

#include "core/XmlAttributes.h"

#include <wx/datetime.h>

#include <tinyxml2.h>

QZCL_IMPLEMENT_ANY_RECORD(ConnectionEvent)

namespace {
// Local date and time of a moment in UTC seconds; -1 (no time) leaves both empty.
wxString localDateTime(int64_t seconds)
{
    // The -1 case still returns the separator, so the attribute reads "T" rather than being left
    // out.
    if (seconds == -1)
        return "T";
    // wxDateTime takes milliseconds since 1970 UTC, so 90 seconds becomes 90000 ms. The ISO
    // formatting then shows that moment in local time.
    const wxDateTime moment(wxLongLong(seconds) * 1000);
    return moment.FormatISODate() + "T" + moment.FormatISOTime();
}
}  // namespace

tinyxml2::XMLElement* ConnectionEvent::buildConnectionElement(tinyxml2::XMLDocument& doc) const
{
    using A = XmlAttributes;
    tinyxml2::XMLElement& e = *doc.NewElement("connection");
    A::number(e, "connectionId", connectionId);
    A::flag(e, "secure", secure);
    A::number(e, "serverMajor", serverMajor);
    A::number(e, "serverMinor", serverMinor);
    A::number(e, "serverRevision", serverRevision);
    A::flag(e, "remoteAdmin", remoteAdmin);
    A::text(e, "serverName", serverName);
    A::text(e, "interfaceName", interfaceName);
    A::text(e, "hostname", hostname);
    A::text(e, "serverSerial", serverSerial);
    A::signedNumber(e, "state", state);
    A::text(e, "connectedTime", localDateTime(connectedTime));
    A::text(e, "host", host);
    A::signedNumber(e, "port", port);
    A::flag(e, "error", error);
    A::base64(e, "uuid", uuid);
    // The 16 bytes of transportId are written as base64 text.
    A::base64(e, "transportId", transportId);
    A::flag(e, "lumenoEnabled", lumenoEnabled);
    A::flag(e, "lumenoAvailable", lumenoAvailable);
    A::base64(e, "lumenoId", lumenoId);
    A::base64(e, "lumenoPin", lumenoPin);
    A::number(e, "lumenoAuthorized", lumenoAuthorized);
    return &e;
}
