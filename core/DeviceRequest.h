#pragma once

#include "core/Asker.h"
#include "core/RecordSupport.h"

#include <wx/string.h>

#include <cstdint>
#include <vector>

// A request that a device be used, given a password or given back, as it
// travels to the device's owner (devices/DeviceOwner): it cannot be made
// without who asked.
class DeviceRequest {
public:
    enum class Kind {
        Use,
        // A use with the password in `text`: no driver is made, no hook runs.
        UseWithPassword,
        // "STOP USING": before-unbind hook, the device's auto-use rules off.
        Release,
        // The bulk releases: no hook, no rule switched off.
        ReleaseAllLocal,
        // `text`: empty, or the hub text that names the connections.
        ReleaseAll,
    };

    DeviceRequest(Kind kind, const Asker& asker, uint32_t address = 0, uint16_t connectionId = 0,
                  const wxString& text = wxString())
        : kind(kind), asker(asker), address(address), connectionId(connectionId), text(text.Clone())
    {
    }

    Kind kind;
    Asker asker;
    uint32_t address;
    uint16_t connectionId;
    wxString text;
    // The control requests its answer goes to (ID_DEVICE_REQUEST_ANSWERED).
    std::vector<long> answerTags;
};

QZCL_DECLARE_ANY_RECORD(DeviceRequest)
