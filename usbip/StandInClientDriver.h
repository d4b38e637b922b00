#pragma once

#include <wx/event.h>
#include <wx/thread.h>

#include <cstddef>

// STAND-IN until the USB/IP bridge exists: binds nothing but the stop
// request, holds no device, and hands the shut-down on to the connections.
class StandInClientDriver : public wxEvtHandler {
public:
    StandInClientDriver();
    ~StandInClientDriver() override;

    std::size_t boundDeviceCount();

private:
    void handleStopClientDriver(wxThreadEvent& event);
    void unbindAll();

    wxMutex boundDevicesMutex;
};
