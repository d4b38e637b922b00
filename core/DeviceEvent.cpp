/*
 * Expands the record macro for DeviceEvent and builds its XML form: one "device" element whose
 * attributes carry the fields under their own names. Texts are written as text, integers as
 * numbers, UUIDs and addresses as base64, and hideClientInfo as a flag.
 */
#include "core/DeviceEvent.h"

#include "core/XmlAttributes.h"

#include <tinyxml2.h>

QZCL_IMPLEMENT_ANY_RECORD(DeviceEvent)

tinyxml2::XMLElement* DeviceEvent::buildDeviceElement(tinyxml2::XMLDocument& doc) const
{
    using A = XmlAttributes;
    tinyxml2::XMLElement& e = *doc.NewElement("device");
    A::text(e, "vendor", vendor);
    A::text(e, "product", product);
    A::number(e, "idVendor", idVendor);
    A::number(e, "idProduct", idProduct);
    A::number(e, "address", address);
    A::number(e, "connectionId", connectionId);
    // state is written as its raw bits, so a reader tests bits 1 and 2 itself and sees 0 for a
    // device the server removed.
    A::number(e, "state", state);
    A::text(e, "serverSerial", serverSerial);
    A::text(e, "serverName", serverName);
    A::text(e, "serverInterfaceName", serverInterfaceName);
    A::text(e, "deviceSerial", deviceSerial);
    A::base64(e, "connectionUUID", connectionUUID);
    A::base64(e, "boundConnectionUUID", boundConnectionUUID);
    A::base64(e, "boundConnectionIp", boundConnectionIp);
    A::base64(e, "boundConnectionIp6", boundConnectionIp6);
    A::text(e, "boundClientHostname", boundClientHostname);
    A::text(e, "nickname", nickname);
    A::text(e, "clientId", clientId);
    A::number(e, "numConfigurations", numConfigurations);
    A::number(e, "numInterfacesInFirstConfiguration", numInterfacesInFirstConfiguration);
    A::number(e, "firstInterfaceClass", firstInterfaceClass);
    A::number(e, "firstInterfaceSubClass", firstInterfaceSubClass);
    A::number(e, "firstInterfaceProtocol", firstInterfaceProtocol);
    A::flag(e, "hideClientInfo", hideClientInfo);
    return &e;
}
