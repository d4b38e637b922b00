/*
 * Converts ToggleLumenoPayload to and from its XML element, with on written as the text true or
 * false.
 */
#include "core/ToggleLumenoPayload.h"

#include <tinyxml2.h>

QZCL_IMPLEMENT_ANY_RECORD(ToggleLumenoPayload)

wxString ToggleLumenoPayload::serialize(int eventId) const
{
    return printElement("ToggleLumenoPayload", eventId, {
        {"serverSerial", serverSerial},
        {"on", flagText(on)},
    });
}

bool ToggleLumenoPayload::deserialize(const wxString& xml)
{
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement* element = firstElement(doc, xml);
    if (element == nullptr)
        return false;
    serverSerial = readText(element, "serverSerial");
    // Only the exact text "true" turns it on; "1", "TRUE" or a missing attribute read as off.
    on = readFlag(element, "on");
    return true;
}
