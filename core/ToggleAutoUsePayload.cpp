/*
 * Converts ToggleAutoUsePayload to and from its XML element. Three server texts travel as text,
 * and the device's ids and state bits travel as unsigned decimals.
 */
#include "core/ToggleAutoUsePayload.h"

#include <tinyxml2.h>

QZCL_IMPLEMENT_ANY_RECORD(ToggleAutoUsePayload)

wxString ToggleAutoUsePayload::serialize(int eventId) const
{
    // Printed in this order after eventId. Reading looks each attribute up by name, so a reordered
    // element still reads correctly.
    return printElement("ToggleAutoUsePayload", eventId, {
        {"serverSerial", serverSerial},
        {"serverName", serverName},
        {"serverInterfaceName", serverInterfaceName},
        {"idProduct", unsignedText(idProduct)},
        {"idVendor", unsignedText(idVendor)},
        {"address", unsignedText(address)},
        {"connectionId", unsignedText(connectionId)},
        {"state", unsignedText(state)},
    });
}

bool ToggleAutoUsePayload::deserialize(const wxString& xml)
{
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement* element = firstElement(doc, xml);
    if (element == nullptr)
        return false;
    serverSerial = readText(element, "serverSerial");
    serverName = readText(element, "serverName");
    serverInterfaceName = readText(element, "serverInterfaceName");
    idProduct = static_cast<uint16_t>(readInteger(element, "idProduct"));
    idVendor = static_cast<uint16_t>(readInteger(element, "idVendor"));
    // address is read as unsigned decimal; the fields around it go through readInteger's signed
    // int instead.
    address = readAddress(element, "address");
    connectionId = static_cast<uint16_t>(readInteger(element, "connectionId"));
    // Only the low byte of the parsed number is kept. For example, a state of "259" reads as 3,
    // which is the Shared and InUse bits.
    state = static_cast<uint8_t>(readInteger(element, "state"));
    return true;
}
