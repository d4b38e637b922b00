/*
 * Builds heap-allocated thread events carrying a device or text-command payload under their bus
 * ids; the caller owns each returned event.
 */
#include "PayloadEventSource.h"

#include "core/DeviceEvent.h"
#include "core/EventIds.h"
#include "core/StringPayload.h"

wxThreadEvent* makeDeviceChangedEvent(const DeviceEvent& device)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, ID_DEVICE_CHANGED);
    event->SetPayload(device);
    return event;
}

wxThreadEvent* makeTextCommandEvent(const StringPayload& command)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, ID_TEXT_COMMAND);
    event->SetPayload(command);
    return event;
}
