/*
 * Writes a device address, a connection id and a text as one XML element tagged with an event id,
 * and reads the three back from such text.
 */
#include "core/AddressConnIdStringPayload.h"

#include <tinyxml2.h>

QZCL_IMPLEMENT_ANY_RECORD(AddressConnIdStringPayload)

AddressConnIdStringPayload::AddressConnIdStringPayload(uint32_t address_, uint16_t connectionId_,
                                                       const wxString& string_)
    : address(address_), connectionId(connectionId_), string(string_.Clone())
{
}

wxString AddressConnIdStringPayload::serialize(int eventId) const
{
    // The field names here must match those read in deserialize, or a value written by one is
    // never found by the other.
    return printElement("AddressConnIdStringPayload", eventId, {
        {"address", unsignedText(address)},
        {"connectionId", unsignedText(connectionId)},
        {"string", string},
    });
}

bool AddressConnIdStringPayload::deserialize(const wxString& xml)
{
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement* element = firstElement(doc, xml);
    // Only a missing first element gives false, and then no field is changed.
    if (element == nullptr)
        return false;
    address = readAddress(element, "address");
    // The value read is narrowed to the 16 bits of connectionId.
    connectionId = static_cast<uint16_t>(readInteger(element, "connectionId"));
    string = readText(element, "string");
    return true;
}
