#pragma once

#include "core/Controller.h"
#include "core/EventSubscription.h"

#include <wx/string.h>

class Application;

// No user interface: message-box requests are written to the log.
class ConsoleController : public Controller {
public:
    ConsoleController(const wxString& name, Application* application, int admin);
    ~ConsoleController() override;

    void start() override {}
    void stop() override;

private:
    static const std::vector<EventBinding<ConsoleController>>& bindings();
    void handleDisplaySingleMessageBox(wxThreadEvent& event);
    void handleDisplayCoalescableMessageBox(wxThreadEvent& event);

    wxString name_;
    // Kept as given; the console has nothing to show them in.
    [[maybe_unused]] Application* application_;
    [[maybe_unused]] int admin_;
    // Last, so it is unbound before the rest goes.
    EventSubscription subscription_;
};
