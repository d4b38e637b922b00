#pragma once

#include "core/Asker.h"

#include <cstdint>

// Asks for one device to be used after a wait: an ID_USE_DEVICE request for
// the device, asked for by `asker` (whose rule or request it follows), comes
// after `seconds` (at once for 0 or less).
class UseScheduler {
public:
    virtual ~UseScheduler() = default;
    virtual void useAfter(uint32_t address, uint16_t connectionId, int seconds, const Asker& asker) = 0;
};
