#pragma once

#include "core/EventSubscription.h"

#include <wx/event.h>
#include <wx/log.h>
#include <wx/thread.h>

// Base of the log targets: a lock for the target's own state and the
// clear-log operation that "CLEAR LOG" reaches through the bus.
class CustomLog : public wxLog, public wxObject {
public:
    CustomLog();
    ~CustomLog() override;

    virtual void reopenLog() = 0;

protected:
    wxMutex mutex_;

private:
    static const std::vector<EventBinding<CustomLog>>& bindings();
    void handleClearLog(wxThreadEvent& event);

    EventSubscription subscription_;
};
