#pragma once

#include "core/Asker.h"
#include "devices/ClientHooks.h"

#include <wx/string.h>

#include <cstdint>
#include <functional>

class Application;
class AutoUseRules;
class BindAckEvent;
class ConnectionEvent;
class ConnectionMirror;
class DeviceEvent;
class DevicePasswords;
class UnbindAckEvent;
class UseScheduler;

// What the application does with a server's answer to a use request and
// with its notice that a device was released: hooks, saving a pending
// password, retrying a failed automatic use, switching auto-use off for a
// device that cannot be used, answering a password demand once per attempt
// with a saved password, and the messages for the user. Main thread.
// DeviceOwner hands it each answer.
class DeviceAcks {
public:
    // Runs the hooks of a moment (after bind, after unbind) for a device of
    // the mirror in the turn of whoever asked for what the answer ends;
    // called with the mirror's mutex held.
    using HookRunner = std::function<void(ClientHooks::Moment moment, const DeviceEvent& device,
                                          const ConnectionEvent& connection, uint32_t address, const Asker& asker)>;

    DeviceAcks(Application& application, ConnectionMirror& mirror, AutoUseRules& rules, DevicePasswords& passwords,
               UseScheduler& scheduler, HookRunner runHooks);

    // `asker` asked for what the answer ends (DeviceOwner says who).
    void bindSucceeded(const BindAckEvent& ack, const Asker& asker);
    // The saved password to send for the device now (by the device owner), or "".
    wxString bindFailed(const BindAckEvent& ack, const Asker& asker);
    void unbindAcknowledged(const UnbindAckEvent& ack, const Asker& asker);

    // "/General/RetryAutoUseDelaySec" (default 2); 0, a negative value or a
    // text without digits gives 2.
    int retryDelay();

private:
    Application& application_;
    ConnectionMirror& mirror_;
    AutoUseRules& rules_;
    DevicePasswords& passwords_;
    UseScheduler& scheduler_;
    HookRunner runHooks_;
};
