/*
 * Turns the payload into XML and back with tinyxml2, writing the address and connection id as
 * unsigned text.
 */
#include "core/QualifiedAddressPayload.h"

#include <tinyxml2.h>

QZCL_IMPLEMENT_ANY_RECORD(QualifiedAddressPayload)

wxString QualifiedAddressPayload::serialize(int eventId) const
{
    return printElement("QualifiedAddressPayload", eventId, {
        {"address", unsignedText(address)},
        {"connectionId", unsignedText(connectionId)},
    });
}

bool QualifiedAddressPayload::deserialize(const wxString& xml)
{
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement* element = firstElement(doc, xml);
    // When no element can be read, it returns false and leaves both fields unchanged.
    if (element == nullptr)
        return false;
    address = readAddress(element, "address");
    // The cast keeps only the low 16 bits of the value read.
    connectionId = static_cast<uint16_t>(readInteger(element, "connectionId"));
    return true;
}
