#pragma once

#include <wx/string.h>

#include <cstdint>
#include <set>
#include <utility>

class Application;
class AutoUseRules;
class ConnectionMirror;

// Saved device passwords ("/General/PresavedPasswords", read as stored,
// without environment expansion, since a password may hold a "$"), the
// pending passwords waiting for a successful bind, and which saved
// password was already sent for the current use attempt of a device.
// Main thread only.
class DevicePasswords {
public:
    static constexpr const char* kKey = "/General/PresavedPasswords";

    DevicePasswords(Application& application, ConnectionMirror& mirror, AutoUseRules& rules);

    // The saved password of a device of the mirror; "" when there is none.
    wxString presavedPasswordFor(uint32_t address, uint16_t connectionId);
    // The saved password unless it was already sent in this use attempt.
    wxString savedForThisAttempt(uint32_t address, uint16_t connectionId);
    void markSent(uint32_t address, uint16_t connectionId);
    // A new use request for the device begins a new attempt.
    void noteUseAttempt(uint32_t address, uint16_t connectionId);
    void dropAttempts(uint16_t connectionId);

    // After a successful bind: saves the device's pending password (unless
    // the list holds that pair already) and drops it from the pending list.
    void savePendingAfterBind(uint32_t address, uint16_t connectionId);
    // A text sets the pending password; an empty text forgets the device's
    // saved and pending password, or every one of them for address and id 0.
    void forget(uint32_t address, uint16_t connectionId, const wxString& text);

private:
    // "<qualifier>.<address>"; "" when the connection is not in the mirror or has no qualifier.
    wxString deviceName(uint32_t address, uint16_t connectionId);
    wxString readList();

    Application& application_;
    ConnectionMirror& mirror_;
    AutoUseRules& rules_;
    std::set<std::pair<uint16_t, uint32_t>> sent_;
};
