/*
 * Writes RenameServerPayload as one XML element with serverSerial and serverName attributes, and
 * reads both back by name. A missing attribute, or text with no UTF-8 form, reads as empty.
 */
#include "core/RenameServerPayload.h"

#include <tinyxml2.h>

QZCL_IMPLEMENT_ANY_RECORD(RenameServerPayload)

wxString RenameServerPayload::serialize(int eventId) const
{
    return printElement("RenameServerPayload", eventId, {
        {"serverSerial", serverSerial},
        {"serverName", serverName},
    });
}

bool RenameServerPayload::deserialize(const wxString& xml)
{
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement* element = firstElement(doc, xml);
    if (element == nullptr)
        return false;
    serverSerial = readText(element, "serverSerial");
    serverName = readText(element, "serverName");
    return true;
}
