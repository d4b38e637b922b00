#pragma once

#include "core/RecordSupport.h"

#include <wx/string.h>

#include <cstdint>

// The one payload that makes a connection send a use, a release or a device
// password (ID_PERFORM_USE_DEVICE, ID_PERFORM_STOP_USING_DEVICE,
// ID_SEND_DEVICE_PASSWORD): only the device owner makes one, after it has
// put the request in its device's turn, so nothing else can have a server
// bind or release a device. The protocol handler takes no other payload for
// these events. DeviceOrderRig (tests/support) gives the benchmark and the
// tests of the lower floors theirs.
class DeviceOrder {
public:
    uint32_t address() const { return address_; }
    uint16_t connectionId() const { return connectionId_; }
    const wxString& password() const { return password_; }

private:
    friend class DeviceOwner;
    friend class DeviceOrderRig;

    DeviceOrder(uint32_t address, uint16_t connectionId, const wxString& password = wxString())
        : address_(address), connectionId_(connectionId), password_(password.Clone())
    {
    }

    uint32_t address_;
    uint16_t connectionId_;
    wxString password_;
};

QZCL_DECLARE_ANY_RECORD(DeviceOrder)
