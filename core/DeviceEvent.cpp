#include "core/DeviceEvent.h"

QZCL_IMPLEMENT_ANY_RECORD(DeviceEvent)

DeviceEvent::DeviceEvent(const DeviceEvent& other) : wxObject()
{
    *this = other;
}

DeviceEvent& DeviceEvent::operator=(const DeviceEvent& other)
{
    vendor = other.vendor.Clone();
    product = other.product.Clone();
    idVendor = other.idVendor;
    idProduct = other.idProduct;
    address = other.address;
    connectionId = other.connectionId;
    state = other.state;
    serverSerial = other.serverSerial.Clone();
    serverName = other.serverName.Clone();
    serverInterfaceName = other.serverInterfaceName.Clone();
    deviceSerial = other.deviceSerial.Clone();
    connectionUUID = other.connectionUUID;
    boundConnectionUUID = other.boundConnectionUUID;
    boundConnectionIp = other.boundConnectionIp;
    boundConnectionIp6 = other.boundConnectionIp6;
    boundClientHostname = other.boundClientHostname.Clone();
    nickname = other.nickname.Clone();
    clientId = other.clientId.Clone();
    numConfigurations = other.numConfigurations;
    numInterfacesInFirstConfiguration = other.numInterfacesInFirstConfiguration;
    firstInterfaceClass = other.firstInterfaceClass;
    firstInterfaceSubClass = other.firstInterfaceSubClass;
    firstInterfaceProtocol = other.firstInterfaceProtocol;
    hideClientInfo = other.hideClientInfo;
    return *this;
}
