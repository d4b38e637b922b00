#pragma once

#include <wx/event.h>
#include <wx/thread.h>

#include "link/MessageHeader.h"

#include <cstddef>
#include <cstdint>

// STAND-IN until the USB/IP bridge exists: binds nothing but the stop
// request, holds no device, and hands the shut-down on to the connections.
class StandInClientDriver : public wxEvtHandler {
public:
    StandInClientDriver();
    ~StandInClientDriver() override;

    std::size_t boundDeviceCount();
    // Server answers for the driver; with no device attached they are dropped.
    void driverTxPut(MessagePtr message, uint16_t connectionId);
    void notifyStopUsingDevice(uint32_t address, uint16_t connectionId);

private:
    void handleStopClientDriver(wxThreadEvent& event);
    void unbindAll();

    wxMutex boundDevicesMutex;
};
