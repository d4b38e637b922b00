#pragma once

#include "core/Asker.h"

#include <optional>

#include <wx/string.h>

#include <cstdint>

class Application;
class ConfigEdits;
class ConnectionEvent;
class ConnectionMirror;
class DeviceEvent;
class ToggleAutoUsePayload;
class UseScheduler;

// The auto-use rules kept in the configuration: the decision for a device
// reported free, the toggles that switch a rule and use what it then
// covers, and the requests that lead to the toggles. A rule keeps who set it
// (AutoUseKeys::owner), and the uses it asks for are that asker's, so that
// another user's rule takes the other users' turn and room, never root's.
// Main thread; the mirror's mutex is taken where the mirror is read (a
// caller may hold it).
class AutoUseRules {
public:
    enum class DeviceRule { DevicePort, Device, Port };

    // The five keys of one device as read; a rule is on only at exactly "1".
    struct KeyValues {
        wxString all, hub, devicePort, device, port;
        bool anyOn() const;
        bool allOrHubOn() const;
    };

    // The two flags are read at start-up, after this object is made.
    AutoUseRules(Application& application, ConnectionMirror& mirror, UseScheduler& scheduler, const bool& byName,
                 const bool& byInterface);

    wxString serverQualifier(const wxString& serverName, const wxString& serverSerial,
                             const wxString& interfaceName) const;
    wxString qualifierOf(const ConnectionEvent& connection) const;

    // Leading blanks, a sign and the leading decimal digits; no digits give 0.
    // Out-of-range values stop at the int limits.
    static int readSeconds(const wxString& text);
    // "/General/AutoUseDelaySec"; a negative value counts as 0.
    int autoUseDelay();

    // Flips a key between "1" and "0" (anything but "1" becomes "1") and
    // returns the new value; empty when the file did not take the change.
    // A rule turned on is from then on `asker`'s.
    wxString toggleKey(const wxString& key, const Asker& asker);
    // The same flip added to `edits`, with its owner entry, for the caller's
    // one save; the value it will have.
    wxString toggleEdits(const wxString& key, const Asker& asker, ConfigEdits& edits);
    // Whose rule covers the device: the instance's when any of its own does,
    // else the first owner's; none when no rule does.
    std::optional<Asker> coveringAsker(const wxString& qualifier, const DeviceEvent& device);
    KeyValues readKeys(const wxString& qualifier, const DeviceEvent& device);
    // Writes "0" to the device-level keys, and to "/AutoShare/All" and the
    // hub key when asked, in one save; false when the file did not take it.
    bool switchOff(const wxString& qualifier, const DeviceEvent& device, bool allAndHubToo);
    // Writes "0" to every rule on for the device (its three device-level
    // keys, its hub's and "/AutoShare/All"), in one save; false when the
    // file did not take it, and then none is off.
    static bool switchOffHolding(Application& application, const wxString& qualifier, const DeviceEvent& device);

    // A free device of a recorded connection; true when a rule covered it
    // (the use is then asked for). The caller holds the mirror's mutex.
    bool decideFreeDevice(const DeviceEvent& device, const ConnectionEvent& connection);

    // `asker` switches the rule.
    void toggleAll(const Asker& asker);
    void toggleHub(const ToggleAutoUsePayload& payload, const Asker& asker);
    void toggleDeviceRule(const ToggleAutoUsePayload& payload, DeviceRule rule, const Asker& asker);
    // Runs the toggle `eventId` now for a device of the mirror (its request
    // is answered with whether the file took it); nothing when it is not there.
    void postToggle(uint32_t address, uint16_t connectionId, int eventId, const Asker& asker);
    // Runs the hub toggle now for the first connection with exactly this server name.
    void requestHub(const wxString& serverName, const Asker& asker);

private:
    // Adds who turns the rule of `key` on, when it changes.
    void noteOwner(const wxString& key, const Asker& asker, ConfigEdits& edits);

    Application& application_;
    ConnectionMirror& mirror_;
    UseScheduler& scheduler_;
    const bool& byName_;
    const bool& byInterface_;
};
