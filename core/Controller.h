#pragma once

#include <wx/event.h>

// The user-interface side of the application.
class Controller : public wxEvtHandler {
public:
    virtual void start() = 0;
    virtual void stop() = 0;
};
