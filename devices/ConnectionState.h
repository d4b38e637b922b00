#pragma once

#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"

#include <wx/object.h>
#include <wx/string.h>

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

    // The first device (list order) with this address and connection id.
    DeviceEvent* findDevice(uint32_t address, uint16_t connectionId);
    const DeviceEvent* findDevice(uint32_t address, uint16_t connectionId) const;
    // The serial-port name of a device address; null when none is recorded.
    const wxString* comPortName(uint32_t address) const;

    std::unique_ptr<ConnectionEvent> event;
    std::list<DeviceEvent> devices;
    std::unordered_map<uint32_t, wxString> comPortNames;
};
