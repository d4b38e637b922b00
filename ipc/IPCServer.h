#pragma once

#include <wx/event.h>

// Carries control requests from the local endpoints to the main thread.
class IPCServer : public wxEvtHandler {
public:
    virtual bool start() = 0;
    virtual void stop() = 0;
    // Where clients reach the server, for the start-up log.
    virtual wxString describeEndpoint() const = 0;
};
