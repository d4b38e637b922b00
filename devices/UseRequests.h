#pragma once

#include "devices/ClientHooks.h"
#include "core/HookAsker.h"

#include <wx/string.h>

#include <cstdint>
#include <functional>

class Application;
class BeforeHooks;
class ConnectionMirror;
class ConnectionState;
class DeviceEvent;

// Asking a server to bind a device for this client and giving devices back:
// looks the device up in the mirror, has the hooks of the moment run (off
// this thread, by BeforeHooks), keeps the auto-use rules from taking back a
// device just given back, and posts the request that the connection's
// protocol handler sends, at once or when the hooks have ended, with who
// asked for it, which comes back with the server's answer. Main thread;
// each step holds the connections mutex from its look-up to its last post.
class UseRequests {
public:
    UseRequests(Application& config, ConnectionMirror& mirror, BeforeHooks& beforeHooks, bool qualifyByName,
                bool qualifyByInterface);

    // ensureDriver makes the client driver when there is none; false when
    // there is still none, and then nothing is looked up or posted.
    void useDevice(uint32_t address, uint16_t connectionId, HookAsker asker,
                   const std::function<bool()>& ensureDriver);
    // adminOrDaemon: devices of other clients and unknown connections may be
    // stopped too. A device this client holds by an auto-use rule that the
    // file refused to switch off is kept.
    void stopUsingDevice(uint32_t address, uint16_t connectionId, HookAsker asker, bool adminOrDaemon);
    // The hooks of a request have ended (ID_BEFORE_HOOKS_ENDED): posts it
    // while it is still the device's latest and the device is still listed
    // on the same connection.
    void beforeHooksEnded(int serial);
    void stopUsingAllLocal();
    // hubText: empty (every device), a hub text as "MANUAL HUB ADD" takes it
    // (as the mirror resolves it), or a relay hub id (none).
    void stopUsingAll(const wxString& hubText);

    static bool boundByThisClient(const DeviceEvent& device);

private:
    // Hands the request and the hooks of its moment to BeforeHooks; posts it
    // now when there is no hook to wait for.
    void request(ClientHooks::Moment moment, ConnectionState& record, const DeviceEvent& device, uint32_t address,
                 HookAsker asker);
    // False when the file refused one: the rules not yet switched off stay on.
    bool switchAutoUseOff(const DeviceEvent& device, const wxString& serverName, const wxString& interfaceName);

    Application& config_;
    ConnectionMirror& mirror_;
    BeforeHooks& beforeHooks_;
    const bool qualifyByName_;
    const bool qualifyByInterface_;
};
