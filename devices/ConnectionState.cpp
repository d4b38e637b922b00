#include "devices/ConnectionState.h"

DeviceEvent* ConnectionState::findDevice(uint32_t address, uint16_t connectionId)
{
    for (DeviceEvent& device : devices)
        if (device.address == address && device.connectionId == connectionId)
            return &device;
    return nullptr;
}

const DeviceEvent* ConnectionState::findDevice(uint32_t address, uint16_t connectionId) const
{
    return const_cast<ConnectionState*>(this)->findDevice(address, connectionId);
}

const wxString* ConnectionState::comPortName(uint32_t address) const
{
    auto it = comPortNames.find(address);
    return it == comPortNames.end() ? nullptr : &it->second;
}
