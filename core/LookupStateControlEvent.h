#pragma once

#include "core/DeepText.h"
#include "core/RecordSupport.h"

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// Starts (0), stops (1) or refreshes (2) the lookup service named
// `name`, or every service when `name` is empty; (3) only asks whether it
// runs. A named control that is processed, not queued, comes back with
// kRuns or kStopped in the event's int; one that no service took with
// kNoService. A start that left the service stopped puts why in the event's
// string, when it can say so in words an answer can carry.
class LookupStateControlEvent : public wxObject {
public:
    static constexpr int32_t kCommandStart = 0;
    static constexpr int32_t kCommandStop = 1;
    static constexpr int32_t kCommandRefresh = 2;
    static constexpr int32_t kCommandQuery = 3;

    static constexpr int kNoService = -1;
    static constexpr int kStopped = 0;
    static constexpr int kRuns = 1;

    // The int of a lookup switch's event (ID_TOGGLE_AUTO_FIND and the
    // reverse ones): what is asked; 0, the int of an event without one,
    // toggles. A processed switch leaves kSwitchNotStarted there when a
    // service it was to start could not be, and the service's reason in the
    // event's string when it gave one; asked kSwitchQuery, it changes
    // nothing and leaves kSwitchOn when every service runs, else kSwitchOff.
    static constexpr int kSwitchToggle = 0;
    static constexpr int kSwitchOn = 1;
    static constexpr int kSwitchOff = 2;
    static constexpr int kSwitchNotStarted = 3;
    static constexpr int kSwitchQuery = 4;

    LookupStateControlEvent() = default;

    DeepText name;
    int32_t command = 0;
};

QZCL_DECLARE_ANY_RECORD(LookupStateControlEvent)
