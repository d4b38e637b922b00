#include "devices/DeviceHandlers.h"

#include "core/AddressConnIdStringPayload.h"
#include "core/Application.h"
#include "core/BindAckEvent.h"
#include "core/ClearAutoUsePayload.h"
#include "core/ConfigStore.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/IgnoreDevicePayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/StateBits.h"
#include "core/StringPayload.h"
#include "core/ToggleAutoUsePayload.h"
#include "core/UnbindAckEvent.h"
#include "devices/AutoUseKeys.h"
#include "devices/ClientStateXML.h"
#include "devices/DeviceCommands.h"
#include "devices/UseConsent.h"
#include "devices/UseRequests.h"

#include <utility>

DeviceHandlers::DeviceHandlers(Application& config, ConfigStore& store, const bool& qualifyByName,
                               const bool& qualifyByInterface, std::function<bool()> ensureClientDriver,
                               std::function<bool()> mayStopOthersUse)
    : config_(config),
      store_(store),
      qualifyByName_(qualifyByName),
      qualifyByInterface_(qualifyByInterface),
      ensureClientDriver_(std::move(ensureClientDriver)),
      mayStopOthersUse_(std::move(mayStopOthersUse))
{
}

const std::vector<DeviceHandlers::Binding>& DeviceHandlers::bindings()
{
    static const std::vector<Binding> table = {
        {ID_CONNECTION_CHANGED, &DeviceHandlers::handleAppConnectionChanged},
        {ID_DEVICE_CHANGED, &DeviceHandlers::handleDeviceChanged},
        {ID_QUEUE_USE_WHEN_FREE, &DeviceHandlers::handleQueueUseWhenFree},
        {ID_BIND_ACK, &DeviceHandlers::handleBindAck},
        {ID_UNBIND_ACK, &DeviceHandlers::handleUnbindAck},
        {ID_FORGET_PRESAVED_PASSWORD, &DeviceHandlers::handleForgetPresavedPassword},
        {ID_TOGGLE_AUTO_USE_ALL, &DeviceHandlers::handleToggleAutoUseAll},
        {ID_TOGGLE_AUTO_USE_HUB, &DeviceHandlers::handleToggleAutoUseHub},
        {ID_TOGGLE_AUTO_USE_DEVICE_PORT, &DeviceHandlers::handleToggleAutoUseDevicePort},
        {ID_TOGGLE_AUTO_USE_DEVICE, &DeviceHandlers::handleToggleAutoUseDevice},
        {ID_TOGGLE_AUTO_USE_PORT, &DeviceHandlers::handleToggleAutoUsePort},
        {ID_REQUEST_AUTO_USE_DEVICE_PORT, &DeviceHandlers::handleRequestAutoUseDevicePort},
        {ID_REQUEST_AUTO_USE_DEVICE, &DeviceHandlers::handleRequestAutoUseDevice},
        {ID_REQUEST_AUTO_USE_HUB, &DeviceHandlers::handleRequestAutoUseHub},
        {ID_REQUEST_AUTO_USE_PORT, &DeviceHandlers::handleRequestAutoUsePort},
        {ID_CLEAR_AUTO_USE, &DeviceHandlers::handleClearAutoUse},
        {ID_USE_DEVICE, &DeviceHandlers::handleUseDevice},
        {ID_BEFORE_HOOKS_ENDED, &DeviceHandlers::handleBeforeHooksEnded},
        {ID_SERVER_USE_REQUEST, &DeviceHandlers::handleServerUseRequest},
        {ID_STOP_USING_DEVICE, &DeviceHandlers::handleStopUsingDevice},
        {ID_STOP_USING_ALL_LOCAL, &DeviceHandlers::handleStopUsingAllLocal},
        {ID_STOP_USING_ALL, &DeviceHandlers::handleStopUsingAll},
        {ID_SET_CLIENT_EVENT_HOOK, &DeviceHandlers::handleSetClientEventHook},
        {ID_CUSTOM_EVENT, &DeviceHandlers::handleCustomEvent},
        {ID_POWER_CYCLE_PORT, &DeviceHandlers::handlePowerCyclePort},
        {ID_RENAME_DEVICE, &DeviceHandlers::handleRenameDevice},
        {ID_IGNORE_DEVICE, &DeviceHandlers::handleIgnoreDevice},
        {ID_SET_DEVICE_COM_PORT, &DeviceHandlers::handleSetDeviceComPort},
    };
    return table;
}

void DeviceHandlers::bind(wxEvtHandler& bus)
{
    subscription_ = EventSubscription(bus, this, bindings());
}

void DeviceHandlers::unbind()
{
    subscription_.reset();
}

void DeviceHandlers::stop()
{
    delayedUse_.stop();
    // Both kinds of hook share one grace.
    hooks_.beginStop();
    beforeHooks_.beginStop();
    hooks_.stop();
    beforeHooks_.stop();
}

// Bound before the connection manager and the client driver, so it sees a
// snapshot after they did.
void DeviceHandlers::handleAppConnectionChanged(wxThreadEvent& event)
{
    event.Skip();
    ConnectionEvent snapshot;
    if (!eventbus::takePayload(event, snapshot))
        return;
    connectionStates_.connectionChanged(snapshot);
    if (!linkAlive(snapshot.state)) {
        passwords_.dropAttempts(snapshot.connectionId);
        refusedUseLogged_.erase(snapshot.connectionId);
    }
}

void DeviceHandlers::handleDeviceChanged(wxThreadEvent& event)
{
    event.Skip();
    DeviceEvent device;
    if (!eventbus::takePayload(event, device))
        return;
    // Held through the decision and the events it posts.
    ThreadOwnedMutex::Locker lock(connectionStates_.mutex());
    const std::optional<HookAsker> useNow = connectionStates_.deviceChanged(
        device, [this](const DeviceEvent& d, const ConnectionEvent& c) { return autoUseFreeDevice(d, c); });
    if (useNow)
        eventbus::postPayload(ID_USE_DEVICE, QualifiedAddressPayload(device.address, device.connectionId),
                              static_cast<int>(*useNow));
}

void DeviceHandlers::handleQueueUseWhenFree(wxThreadEvent& event)
{
    QualifiedAddressPayload device;
    if (!eventbus::takePayload(event, device))
        return;
    connectionStates_.queueUseWhenFree(device.address, device.connectionId, hookAskerOf(event.GetInt()));
}

bool DeviceHandlers::autoUseFreeDevice(const DeviceEvent& device, const ConnectionEvent& connection)
{
    return autoUse_.decideFreeDevice(device, connection);
}

void DeviceHandlers::runClientHooks(ClientHooks::Moment moment, const DeviceEvent& device,
                                      const ConnectionEvent& connection, uint32_t address, HookAsker asker)
{
    for (const ClientHooks::Command& c :
         ClientHooks(config_, qualifyByName_, qualifyByInterface_).commands(moment, device, connection, address))
        hooks_.add(asker, HookQueue::turnOf(connection), connection.connectionId, address, c.key, c.command);
}

void DeviceHandlers::noteUseAttempt(uint32_t address, uint16_t connectionId)
{
    passwords_.noteUseAttempt(address, connectionId);
}

wxString DeviceHandlers::presavedPasswordFor(uint32_t address, uint16_t connectionId)
{
    return passwords_.presavedPasswordFor(address, connectionId);
}

void DeviceHandlers::handleBindAck(wxThreadEvent& event)
{
    event.Skip();
    BindAckEvent ack;
    if (!eventbus::takePayload(event, ack))
        return;
    if (ack.result == 0)
        handleBindAckSucceeded(ack);
    else
        handleBindAckFailed(ack);
}

void DeviceHandlers::handleBindAckSucceeded(const BindAckEvent& ack)
{
    acks_.bindSucceeded(ack);
}

void DeviceHandlers::handleBindAckFailed(const BindAckEvent& ack)
{
    acks_.bindFailed(ack);
}

void DeviceHandlers::handleUnbindAck(wxThreadEvent& event)
{
    event.Skip();
    UnbindAckEvent ack;
    if (eventbus::takePayload(event, ack))
        acks_.unbindAcknowledged(ack);
}

void DeviceHandlers::handleForgetPresavedPassword(wxThreadEvent& event)
{
    AddressConnIdStringPayload request;
    if (eventbus::takePayload(event, request))
        passwords_.forget(request.address, request.connectionId, request.string);
}

wxString DeviceHandlers::serverQualifier(const wxString& serverName, const wxString& serverSerial,
                                           const wxString& interfaceName) const
{
    return autoUse_.serverQualifier(serverName, serverSerial, interfaceName);
}

wxString DeviceHandlers::toggleAutoUseKey(const wxString& key)
{
    return autoUse_.toggleKey(key);
}

wxString DeviceHandlers::getClientStateXML()
{
    // Held until the document is printed; each configuration read and peer
    // address look-up inside takes and releases its own lock.
    ThreadOwnedMutex::Locker lock(connectionStates_.mutex());
    ClientStateXML::Qualifying qualifying;
    qualifying.byName = qualifyByName_;
    qualifying.byInterface = qualifyByInterface_;
    return ClientStateXML::document(connectionStates_.states(), config_, qualifying);
}

void DeviceHandlers::handleToggleAutoUseAll(wxThreadEvent& event)
{
    autoUse_.toggleAll(hookAskerOf(event.GetInt()));
}

void DeviceHandlers::handleToggleAutoUseHub(wxThreadEvent& event)
{
    ToggleAutoUsePayload payload;
    if (eventbus::takePayload(event, payload))
        autoUse_.toggleHub(payload, hookAskerOf(event.GetInt()));
}

void DeviceHandlers::toggleDeviceRule(wxThreadEvent& event, AutoUseRules::DeviceRule rule)
{
    ToggleAutoUsePayload payload;
    if (eventbus::takePayload(event, payload))
        autoUse_.toggleDeviceRule(payload, rule, hookAskerOf(event.GetInt()));
}

void DeviceHandlers::handleToggleAutoUseDevicePort(wxThreadEvent& event)
{
    toggleDeviceRule(event, AutoUseRules::DeviceRule::DevicePort);
}

void DeviceHandlers::handleToggleAutoUseDevice(wxThreadEvent& event)
{
    toggleDeviceRule(event, AutoUseRules::DeviceRule::Device);
}

void DeviceHandlers::handleToggleAutoUsePort(wxThreadEvent& event)
{
    toggleDeviceRule(event, AutoUseRules::DeviceRule::Port);
}

void DeviceHandlers::requestToggle(wxThreadEvent& event, int toggleId)
{
    QualifiedAddressPayload device;
    if (eventbus::takePayload(event, device))
        autoUse_.postToggle(device.address, device.connectionId, toggleId, hookAskerOf(event.GetInt()));
}

void DeviceHandlers::handleRequestAutoUseDevicePort(wxThreadEvent& event)
{
    requestToggle(event, ID_TOGGLE_AUTO_USE_DEVICE_PORT);
}

void DeviceHandlers::handleRequestAutoUseDevice(wxThreadEvent& event)
{
    requestToggle(event, ID_TOGGLE_AUTO_USE_DEVICE);
}

void DeviceHandlers::handleRequestAutoUsePort(wxThreadEvent& event)
{
    requestToggle(event, ID_TOGGLE_AUTO_USE_PORT);
}

void DeviceHandlers::handleRequestAutoUseHub(wxThreadEvent& event)
{
    autoUse_.requestHub(event.GetString(), hookAskerOf(event.GetInt()));
}

void DeviceHandlers::handleClearAutoUse(wxThreadEvent& event)
{
    ClearAutoUsePayload request;
    if (eventbus::takePayload(event, request) && request.pattern == "*")
        config_.applyConfig(ConfigEdits().removeGroup("/AutoShare").removeGroup(AutoUseKeys::kOwnerGroup));
}

UseRequests DeviceHandlers::useRequests()
{
    return UseRequests(config_, connectionStates_, beforeHooks_, qualifyByName_, qualifyByInterface_);
}

void DeviceHandlers::handleUseDevice(wxThreadEvent& event)
{
    QualifiedAddressPayload device;
    if (!eventbus::takePayload(event, device))
        return;
    useDevice(device.address, device.connectionId, hookAskerOf(event.GetInt()));
}

void DeviceHandlers::useDevice(uint32_t address, uint16_t connectionId, HookAsker asker)
{
    // A new attempt: a saved password may be offered once again.
    noteUseAttempt(address, connectionId);
    useRequests().useDevice(address, connectionId, asker, ensureClientDriver_);
}

void DeviceHandlers::handleBeforeHooksEnded(wxThreadEvent& event)
{
    useRequests().beforeHooksEnded(event.GetInt());
}

void DeviceHandlers::handleServerUseRequest(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (!eventbus::takePayload(event, request))
        return;
    bool agreed = false;
    wxString host;
    int32_t port = 0;
    {
        ThreadOwnedMutex::Locker lock(connectionStates_.mutex());
        const ConnectionState* record = connectionStates_.find(request.connectionId);
        const DeviceEvent* device =
            record != nullptr ? record->findDevice(request.address, request.connectionId) : nullptr;
        if (device != nullptr && record->event) {
            host = record->event->host;
            port = record->event->port;
            agreed = UseConsent(config_, autoUse_).given(*device, *record->event);
        }
    }
    if (agreed) {
        useDevice(request.address, request.connectionId, HookAsker::Instance);
        return;
    }
    // Anyone who announces a server could otherwise plug a keyboard in here.
    if (refusedUseLogged_.insert(request.connectionId).second)
        wxLogMessage("Server %s:%d asked this client to use device %u; neither an auto-use rule nor the server is "
                     "trusted by the user for it, ignored (and any more from this server)",
                     host, static_cast<int>(port), request.address);
}

void DeviceHandlers::handleStopUsingDevice(wxThreadEvent& event)
{
    QualifiedAddressPayload device;
    if (!eventbus::takePayload(event, device))
        return;
    useRequests().stopUsingDevice(device.address, device.connectionId, hookAskerOf(event.GetInt()),
                                  mayStopOthersUse_());
}

void DeviceHandlers::handleStopUsingAllLocal(wxThreadEvent&)
{
    useRequests().stopUsingAllLocal();
}

void DeviceHandlers::handleStopUsingAll(wxThreadEvent& event)
{
    StringPayload hub;
    if (!eventbus::takePayload(event, hub))
        return;
    useRequests().stopUsingAll(hub.string);
}

void DeviceHandlers::handleSetClientEventHook(wxThreadEvent& event)
{
    AddressConnIdStringPayload setting;
    wxString key, value;
    if (!eventbus::takePayload(event, setting) || !ClientHooks::parseSetting(setting.string, key, value))
        return;
    if (value == "REMOVE")
        config_.applyConfig(ConfigEdits().remove(key));
    else
        config_.writeConfigString(key, value);
}

template <class Result>
void DeviceHandlers::runDeviceCommand(wxThreadEvent& event,
                                      Result (DeviceCommands::*command)(uint32_t, uint16_t, const wxString&))
{
    AddressConnIdStringPayload request;
    if (eventbus::takePayload(event, request))
        (DeviceCommands(config_, connectionStates_).*command)(request.address, request.connectionId, request.string);
}

void DeviceHandlers::handleCustomEvent(wxThreadEvent& event)
{
    runDeviceCommand(event, &DeviceCommands::customEvent);
}

void DeviceHandlers::handlePowerCyclePort(wxThreadEvent& event)
{
    QualifiedAddressPayload device;
    if (eventbus::takePayload(event, device))
        DeviceCommands::powerCyclePort(device.address, device.connectionId, delayedUse_);
}

void DeviceHandlers::handleRenameDevice(wxThreadEvent& event)
{
    runDeviceCommand(event, &DeviceCommands::renameDevice);
}

void DeviceHandlers::handleIgnoreDevice(wxThreadEvent& event)
{
    IgnoreDevicePayload ignore;
    if (eventbus::takePayload(event, ignore))
        eventbus::postPayload(ID_SEND_IGNORE_DEVICE, ignore);
}

void DeviceHandlers::handleSetDeviceComPort(wxThreadEvent& event)
{
    event.Skip();
    runDeviceCommand(event, &DeviceCommands::setDeviceComPort);
}
