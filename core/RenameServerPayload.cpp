#include "core/RenameServerPayload.h"

#include <tinyxml2.h>

QZCL_IMPLEMENT_ANY_RECORD(RenameServerPayload)

RenameServerPayload::RenameServerPayload(const RenameServerPayload& other) : SerializablePayload(other)
{
    *this = other;
}

RenameServerPayload& RenameServerPayload::operator=(const RenameServerPayload& other)
{
    serverSerial = other.serverSerial.Clone();
    serverName = other.serverName.Clone();
    return *this;
}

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
