/*
 * Converts ReversePayload to and from its XML element. The serial and the client host travel as
 * text, and the port travels as unsigned decimal.
 */
#include "core/ReversePayload.h"

#include <tinyxml2.h>

QZCL_IMPLEMENT_ANY_RECORD(ReversePayload)

wxString ReversePayload::serialize(int eventId) const
{
    return printElement("ReversePayload", eventId, {
        {"serverSerial", serverSerial},
        {"clientHost", clientHost},
        {"clientPort", unsignedText(clientPort)},
    });
}

bool ReversePayload::deserialize(const wxString& xml)
{
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement* element = firstElement(doc, xml);
    if (element == nullptr)
        return false;
    serverSerial = readText(element, "serverSerial");
    clientHost = readText(element, "clientHost");
    // The port is read as a signed int and its bits kept as uint32_t. For example, "8080" gives
    // 8080, and a missing attribute gives 0.
    clientPort = static_cast<uint32_t>(readInteger(element, "clientPort"));
    return true;
}
