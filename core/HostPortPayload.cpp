/*
 * Converts a HostPortPayload to and from an XML element with host and port children. The owner
 * field is neither written nor read.
 */
#include "core/HostPortPayload.h"

#include <tinyxml2.h>

QZCL_IMPLEMENT_ANY_RECORD(HostPortPayload)

wxString HostPortPayload::serialize(int eventId) const
{
    return printElement("HostPortPayload", eventId, {
        {"host", host},
        {"port", signedText(port)},
    });
}

bool HostPortPayload::deserialize(const wxString& xml)
{
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement* element = firstElement(doc, xml);
    // Only a document with no element fails. Any missing child is left to readText and
    // readInteger.
    if (element == nullptr)
        return false;
    host = readText(element, "host");
    port = static_cast<int32_t>(readInteger(element, "port"));
    return true;
}
