#pragma once

#include <wx/string.h>

#include <functional>

// The vhci_hcd driver as the client needs it before start: present in the
// kernel (loaded on demand) and its sysfs files usable.
class VhciModule {
public:
    // True when the driver is bound to the platform bus.
    static bool driverPresent();
    // True when a vhci_hcd file the client writes or reads cannot be used.
    static bool accessMissing();
    // Loads the driver when it is missing: modprobe first, then module files
    // in known places. Texts for the user go to `output`.
    static bool preload(const std::function<void(const wxString&)>& output);
};
