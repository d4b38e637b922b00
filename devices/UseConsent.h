#pragma once

class Application;
class AutoUseRules;
class ConnectionEvent;
class DeviceEvent;

// Whether the user has already said yes to using a device that its server
// asks this client to use: an auto-use rule covers the device, or the server
// is one the user chose (a manual hub, on a connection the manual lookup
// made) or one that proved itself with a
// certificate of the configured authority (every TLS connection verifies
// it). Anyone may announce a server on the local network or dial the
// reverse listener, so nothing else is enough. Main thread.
class UseConsent {
public:
    UseConsent(Application& config, AutoUseRules& rules);

    bool given(const DeviceEvent& device, const ConnectionEvent& connection);

private:
    Application& config_;
    AutoUseRules& rules_;
};
