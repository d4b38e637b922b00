/*
 * Keeps a connection's device list and an address index into it in step. addDevice pushes in front
 * and indexes the new node, removeDevice erases both, and findDevice answers from the index with
 * one hash look-up. std::list iterators stay valid while other nodes are added or removed, which
 * lets the index hold them.
 */
#include "devices/ConnectionState.h"

DeviceEvent* ConnectionState::findDevice(uint32_t address, uint16_t connectionId)
{
    auto it = byAddress_.find(address);
    // A device whose stored connection id differs counts as absent.
    if (it == byAddress_.end() || it->second->connectionId != connectionId)
        return nullptr;
    return &*it->second;
}

bool ConnectionState::addDevice(const DeviceEvent& device)
{
    // A full list and an address already listed are both refused, so the index never holds two
    // devices of one address.
    if (byAddress_.size() >= kMaxDevices || byAddress_.count(device.address) != 0)
        return false;
    devices.push_front(device);
    byAddress_.emplace(device.address, devices.begin());
    return true;
}

bool ConnectionState::removeDevice(uint32_t address)
{
    auto it = byAddress_.find(address);
    if (it == byAddress_.end())
        return false;
    devices.erase(it->second);
    byAddress_.erase(it);
    return true;
}

const DeviceEvent* ConnectionState::findDevice(uint32_t address, uint16_t connectionId) const
{
    // The const overload reuses the non-const one, which changes nothing.
    return const_cast<ConnectionState*>(this)->findDevice(address, connectionId);
}

const wxString* ConnectionState::comPortName(uint32_t address) const
{
    auto it = comPortNames.find(address);
    return it == comPortNames.end() ? nullptr : &it->second;
}
