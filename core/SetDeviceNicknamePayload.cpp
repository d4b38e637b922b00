/*
 * Converts SetDeviceNicknamePayload to and from its XML element. The device's numeric ids travel
 * as unsigned decimal attributes, and its serial and the nickname travel as text.
 */
#include "core/SetDeviceNicknamePayload.h"

#include <tinyxml2.h>

QZCL_IMPLEMENT_ANY_RECORD(SetDeviceNicknamePayload)

wxString SetDeviceNicknamePayload::serialize(int eventId) const
{
    return printElement("SetDeviceNicknamePayload", eventId, {
        {"address", unsignedText(address)},
        {"connectionId", unsignedText(connectionId)},
        {"idVendor", unsignedText(idVendor)},
        {"idProduct", unsignedText(idProduct)},
        {"deviceSerial", deviceSerial},
        {"nickname", nickname},
    });
}

bool SetDeviceNicknamePayload::deserialize(const wxString& xml)
{
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement* element = firstElement(doc, xml);
    if (element == nullptr)
        return false;
    address = readAddress(element, "address");
    // The 16-bit fields keep only the low bits of what strtol read. For example, "65537" reads as
    // 1, and text that starts with no digits reads as 0.
    connectionId = static_cast<uint16_t>(readInteger(element, "connectionId"));
    idVendor = static_cast<uint16_t>(readInteger(element, "idVendor"));
    idProduct = static_cast<uint16_t>(readInteger(element, "idProduct"));
    // Read by name, so the order in which serialize writes the attributes does not matter here.
    deviceSerial = readText(element, "deviceSerial");
    nickname = readText(element, "nickname");
    return true;
}
