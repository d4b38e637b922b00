#pragma once

#include <wx/event.h>

#include <cstddef>

class Application;
class StandInClientDriver;

// STAND-IN until real server connections exist: holds no connection and
// only walks the shut-down chain (stop -> stopped -> clean-up).
class StandInConnectionManager : public wxEvtHandler {
public:
    StandInConnectionManager(Application* application, StandInClientDriver** clientDriver);
    ~StandInConnectionManager() override;

    std::size_t connectionCount() const { return 0; }

private:
    void handleStopConnectionManager(wxThreadEvent& event);
    void handleConnectionManagerStopped(wxThreadEvent& event);
};
