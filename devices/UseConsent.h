#pragma once

#include "core/Asker.h"

#include <optional>

class Application;
class AutoUseRules;
class ConnectionEvent;
class DeviceEvent;

// Whether the user has already said yes to using a device that its server
// asks this client to use, and whose yes it was: an auto-use rule covers the
// device (its owner's), the server is one a user chose (a manual hub, on a
// connection the manual lookup made: whoever added the entry), or one that
// proved itself with a certificate of the configured authority (every TLS
// connection verifies it: root's setting). Anyone may announce a server on
// the local network or dial the reverse listener, so nothing else is
// enough. Main thread.
class UseConsent {
public:
    static constexpr const char* kManualHubsKey = "/Settings/ManualHubs";

    UseConsent(Application& config, AutoUseRules& rules);

    // Whose request the server's use request is; none without a yes. A yes
    // of the instance's goes first.
    std::optional<Asker> askerOf(const DeviceEvent& device, const ConnectionEvent& connection);

private:
    Application& config_;
    AutoUseRules& rules_;
};
