#pragma once

#include "core/DeviceOrder.h"

#include <cstdint>

// The orders that the device owner alone makes in the program, for the
// benchmark and the tests of the floors below the owner's, which have a
// connection or a driver but no owner. No product folder includes this.
class DeviceOrderRig {
public:
    static DeviceOrder order(uint32_t address, uint16_t connectionId) { return DeviceOrder(address, connectionId); }
    static DeviceOrder password(uint32_t address, uint16_t connectionId, const wxString& password)
    {
        return DeviceOrder(address, connectionId, password);
    }
};
