#pragma once

#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"

#include <wx/object.h>
#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

// What the application knows of one live server connection: its newest
// snapshot, the devices its server reports (most recently added first) and
// the serial-port names its devices appeared under here.
class ConnectionState : public wxObject {
public:
    ConnectionState() = default;
    ~ConnectionState() override = default;
    ConnectionState(const ConnectionState&) = delete;
    ConnectionState& operator=(const ConnectionState&) = delete;

    // A server may report this many devices; the mirror keeps no more.
    static constexpr size_t kMaxDevices = 4096;

    // The device with this address and connection id; one map look-up, so
    // a server's stream of reports costs it no more than that each.
    DeviceEvent* findDevice(uint32_t address, uint16_t connectionId);
    const DeviceEvent* findDevice(uint32_t address, uint16_t connectionId) const;
    // A device not yet listed goes in front; false when kMaxDevices are listed.
    bool addDevice(const DeviceEvent& device);
    // Removes the listed device of that address; false when none is listed.
    bool removeDevice(uint32_t address);
    // The serial-port name of a device address; null when none is recorded.
    const wxString* comPortName(uint32_t address) const;

    std::unique_ptr<ConnectionEvent> event;
    // Read freely; changed only through addDevice and removeDevice, which
    // keep the index by address in step.
    std::list<DeviceEvent> devices;
    std::unordered_map<uint32_t, wxString> comPortNames;
    // The first device over kMaxDevices has been logged.
    bool deviceLimitLogged = false;

private:
    std::unordered_map<uint32_t, std::list<DeviceEvent>::iterator> byAddress_;
};
