// devices/: what the client knows and decides about devices. The connection
// mirror, use and stop-using, acknowledgements, saved passwords, auto-use
// rules, hooks, device commands and their texts. Uses core/.

#pragma once

#include "core/EventSubscription.h"
#include "devices/AutoUseRules.h"
#include "devices/BeforeHooks.h"
#include "devices/ClientHooks.h"
#include "devices/ConnectionMirror.h"
#include "devices/DelayedUse.h"
#include "devices/DeviceAcks.h"
#include "devices/DevicePasswords.h"
#include "core/Asker.h"
#include "devices/DeviceOwner.h"
#include "devices/HookQueue.h"

#include <wx/event.h>
#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

class Application;
class BindAckEvent;
class ConnectionEvent;
class DeviceCommands;
class DeviceEvent;

// The main thread's handlers of device events and requests: the connection
// mirror, use and stop-using, acknowledgements, saved passwords, auto-use
// rules, hooks and device commands, bound on the application's bus.
class DeviceHandlers {
public:
    // `ensureClientDriver` makes the client driver when there is none and
    // tells whether there is one; `mayStopOthersUse` tells whether a device
    // that another client uses may be stopped; `attached` whether the client
    // driver has a device attached.
    DeviceHandlers(Application& config, const bool& qualifyByName, const bool& qualifyByInterface,
                   std::function<bool()> ensureClientDriver, std::function<bool()> mayStopOthersUse,
                   std::function<bool(uint32_t, uint16_t)> attached);
    DeviceHandlers(const DeviceHandlers&) = delete;
    DeviceHandlers& operator=(const DeviceHandlers&) = delete;

    // Binds the handlers at start-up; unbinds them at clean-up.
    void bind(wxEvtHandler& bus);
    void unbind();
    // Ends the delayed uses and the hook commands before the process ends.
    void stop();

    // The connection mirror; its mutex is the connections mutex.
    ConnectionMirror& connectionMirror() { return connectionStates_; }

    wxString serverQualifier(const wxString& serverName, const wxString& serverSerial,
                             const wxString& interfaceName) const;
    wxString presavedPasswordFor(uint32_t address, uint16_t connectionId);
    // The client-state document; main thread.
    wxString getClientStateXML();
    // The owner of every device's uses and releases.
    DeviceOwner& deviceOwner() { return owner_; }

private:
    using Binding = EventBinding<DeviceHandlers>;
    static const std::vector<Binding>& bindings();

    void handleAppConnectionChanged(wxThreadEvent& event);
    void handleDeviceChanged(wxThreadEvent& event);
    void handleQueueUseWhenFree(wxThreadEvent& event);
    void handleBindAck(wxThreadEvent& event);
    void handleBindAckSucceeded(const BindAckEvent& ack);
    void handleBindAckFailed(const BindAckEvent& ack);
    void handleUnbindAck(wxThreadEvent& event);
    void handleForgetPresavedPassword(wxThreadEvent& event);
    void handleToggleAutoUseAll(wxThreadEvent& event);
    void handleToggleAutoUseHub(wxThreadEvent& event);
    void handleToggleAutoUseDevicePort(wxThreadEvent& event);
    void handleToggleAutoUseDevice(wxThreadEvent& event);
    void handleToggleAutoUsePort(wxThreadEvent& event);
    void handleRequestAutoUseDevicePort(wxThreadEvent& event);
    void handleRequestAutoUseDevice(wxThreadEvent& event);
    void handleRequestAutoUseHub(wxThreadEvent& event);
    void handleRequestAutoUsePort(wxThreadEvent& event);
    void handleClearAutoUse(wxThreadEvent& event);
    void toggleDeviceRule(wxThreadEvent& event, AutoUseRules::DeviceRule rule);
    void requestToggle(wxThreadEvent& event, int toggleId);

    // The hooks of a moment for a device of the mirror, on the hook queue's thread.
    void runClientHooks(ClientHooks::Moment moment, const DeviceEvent& device, const ConnectionEvent& connection,
                        uint32_t address, const Asker& asker);
    // The device requests: a DeviceRequest, or from outside ("EVT") the
    // Parts' payload, whose asker cannot be known.
    void handleUseDevice(wxThreadEvent& event);
    void handleSendDevicePassword(wxThreadEvent& event);
    void handleBeforeHooksEnded(wxThreadEvent& event);
    void handleRequestExpired(wxThreadEvent& event);
    void handleDeviceAttached(wxThreadEvent& event);
    void handleDeviceNotAttached(wxThreadEvent& event);
    void handleUseRefused(wxThreadEvent& event);
    // Honoured only where the user has said yes to the device or the server.
    void handleServerUseRequest(wxThreadEvent& event);
    void handleStopUsingDevice(wxThreadEvent& event);
    void handleStopUsingAllLocal(wxThreadEvent& event);
    void handleStopUsingAll(wxThreadEvent& event);
    void handleSetClientEventHook(wxThreadEvent& event);
    void handleCustomEvent(wxThreadEvent& event);
    void handlePowerCyclePort(wxThreadEvent& event);
    void handleRenameDevice(wxThreadEvent& event);
    void handleIgnoreDevice(wxThreadEvent& event);
    void handleSetDeviceComPort(wxThreadEvent& event);
    // A device command of DeviceCommands for the device and text of the request.
    template <class Result>
    void runDeviceCommand(wxThreadEvent& event, Result (DeviceCommands::*command)(uint32_t, uint16_t, const wxString&));

    // The automatic use of a device reported free; true when a rule covered it.
    bool autoUseFreeDevice(const DeviceEvent& device, const ConnectionEvent& connection);

    Application& config_;
    const bool& qualifyByName_;
    const bool& qualifyByInterface_;
    const std::function<bool()> ensureClientDriver_;
    const std::function<bool()> mayStopOthersUse_;
    const std::function<bool(uint32_t, uint16_t)> attached_;

    // With the per-connection lists; main thread, under its own mutex.
    ConnectionMirror connectionStates_;
    // Connections whose refused use requests were logged (once each).
    std::set<uint16_t> refusedUseLogged_;
    // Stopped at clean-up, before the process ends.
    DelayedUse delayedUse_;
    HookQueue hooks_;
    BeforeHooks beforeHooks_;
    AutoUseRules autoUse_{config_, connectionStates_, delayedUse_, qualifyByName_, qualifyByInterface_};
    DevicePasswords passwords_{config_, connectionStates_, autoUse_};
    DeviceAcks acks_{config_, connectionStates_, autoUse_, passwords_, delayedUse_,
                    [this](ClientHooks::Moment moment, const DeviceEvent& device, const ConnectionEvent& connection,
                           uint32_t address,
                           const Asker& asker) { runClientHooks(moment, device, connection, address, asker); }};
    DeviceOwner owner_;
    // Last, so it is unbound before the rest goes.
    EventSubscription subscription_;
};
