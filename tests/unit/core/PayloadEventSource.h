#pragma once

#include <wx/event.h>

class DeviceEvent;
class StringPayload;

// Builds bus events in a translation unit of its own, so the tests take the
// payload out in another one, as handlers do.
wxThreadEvent* makeDeviceChangedEvent(const DeviceEvent& device);
wxThreadEvent* makeTextCommandEvent(const StringPayload& command);
