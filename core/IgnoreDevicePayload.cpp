/*
 * Converts an IgnoreDevicePayload to and from an XML element. serialize writes the five fields
 * under the payload name with the event id, and deserialize reads the same five child names back,
 * so the two lists must stay the same.
 */
#include "core/IgnoreDevicePayload.h"

#include <tinyxml2.h>

QZCL_IMPLEMENT_ANY_RECORD(IgnoreDevicePayload)

wxString IgnoreDevicePayload::serialize(int eventId) const
{
    return printElement("IgnoreDevicePayload", eventId, {
        {"idVendor", unsignedText(idVendor)},
        {"idProduct", unsignedText(idProduct)},
        {"connectionId", unsignedText(connectionId)},
        {"deviceSerial", deviceSerial},
        {"qualifyBySerial", flagText(qualifyBySerial)},
    });
}

bool IgnoreDevicePayload::deserialize(const wxString& xml)
{
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement* element = firstElement(doc, xml);
    // Only a document with no element fails. Each field is then read by its name.
    if (element == nullptr)
        return false;
    // The integers are narrowed to the 16-bit fields. The serial flag goes through flagText and
    // readFlag as a pair.
    idVendor = static_cast<uint16_t>(readInteger(element, "idVendor"));
    idProduct = static_cast<uint16_t>(readInteger(element, "idProduct"));
    connectionId = static_cast<uint16_t>(readInteger(element, "connectionId"));
    deviceSerial = readText(element, "deviceSerial");
    qualifyBySerial = readFlag(element, "qualifyBySerial");
    return true;
}
