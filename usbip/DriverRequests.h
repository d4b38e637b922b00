#pragma once

#include "core/EventSubscription.h"

#include <wx/event.h>
#include <wx/string.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

// The main thread's handlers of requests to the client driver: debug mode,
// the driver and user text commands, the trace option and the install-service
// request, which waits until no device is in use.
class DriverRequests {
public:
    struct Hooks {
        // Makes the client driver when there is none; false when there is still none.
        std::function<bool()> ensureClientDriver;
        std::function<std::size_t()> connectionCount;
        // Zero without a client driver.
        std::function<std::size_t()> boundDeviceCount;
        std::function<int(const wxString&)> askQuestion;
    };
    // `traceMsgs` is the application's trace option, read by the driver's threads.
    DriverRequests(Hooks hooks, std::atomic<bool>& traceMsgs);
    DriverRequests(const DriverRequests&) = delete;
    DriverRequests& operator=(const DriverRequests&) = delete;

    // Binds the handlers at start-up; unbinds them at clean-up.
    void bind(wxEvtHandler& bus);
    void unbind();

private:
    using Binding = EventBinding<DriverRequests>;
    static const std::vector<Binding>& bindings();

    void handleTextCommand(wxThreadEvent& event);
    void handleSetUserOption(wxThreadEvent& event);
    void handleInstallServiceRequest(wxThreadEvent& event);
    void handleToggleDebugMode(wxThreadEvent& event);
    void handleDebugModeFinished(wxThreadEvent& event);

    const Hooks hooks_;
    std::atomic<bool>& traceMsgs_;
    bool debugMode_ = false;
    wxString debugMarker_;
    // Last, so it is unbound before the rest goes.
    EventSubscription subscription_;
};
