/*
 * Converts StringPayload to and from a one-attribute XML element. Text with no UTF-8 form, or a
 * missing attribute, comes back empty.
 */
#include "core/StringPayload.h"

#include <tinyxml2.h>

QZCL_IMPLEMENT_ANY_RECORD(StringPayload)

wxString StringPayload::serialize(int eventId) const
{
    return printElement("StringPayload", eventId, {
        {"string", string},
    });
}

bool StringPayload::deserialize(const wxString& xml)
{
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement* element = firstElement(doc, xml);
    if (element == nullptr)
        return false;
    string = readText(element, "string");
    return true;
}
