#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>

class Application;
class ConnectionMirror;
class DeviceEvent;

// Asking a server to bind a device for this client and giving devices back:
// looks the device up in the mirror, runs the hooks of the moment, keeps the
// auto-use rules from taking back a device just given back, and posts the
// request that the connection's protocol handler sends. Main thread; each
// request holds the connections mutex from its look-up to its last post.
class UseRequests {
public:
    UseRequests(Application& config, ConnectionMirror& mirror, bool qualifyByName, bool qualifyByInterface);

    // ensureDriver makes the client driver when there is none; false when
    // there is still none, and then nothing is looked up or posted.
    void useDevice(uint32_t address, uint16_t connectionId, const std::function<bool()>& ensureDriver);
    // adminOrDaemon: devices of other clients and unknown connections may be
    // stopped too.
    void stopUsingDevice(uint32_t address, uint16_t connectionId, bool adminOrDaemon);
    void stopUsingAllLocal();
    // hubText: empty (every device), a hub text as "MANUAL HUB ADD" takes it
    // (hubTextNames), or a relay hub id (none).
    void stopUsingAll(const wxString& hubText);

    static bool boundByThisClient(const DeviceEvent& device);

private:
    void switchAutoUseOff(const DeviceEvent& device, const wxString& serverName, const wxString& interfaceName);

    Application& config_;
    ConnectionMirror& mirror_;
    const bool qualifyByName_;
    const bool qualifyByInterface_;
};
