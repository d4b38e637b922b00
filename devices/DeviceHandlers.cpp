/*
 * Routes device-related bus events to the parts that act on them: DeviceOwner for use and release
 * requests and for the server's bind and unbind answers, the auto-use rules for toggles, the
 * password store, the hook queues and DeviceCommands for the smaller requests. bindings maps each
 * event id to a member handler, and bind subscribes the whole table at once. The connection mirror
 * is shared by all these parts and is locked by a handler only while it reads or decides, never
 * while the owner submits. Handlers that call event.Skip let later subscribers see the event too;
 * the others end its handling here.
 */
#include "devices/DeviceHandlers.h"

#include "core/AddressConnIdStringPayload.h"
#include "core/Application.h"
#include "core/BindAckEvent.h"
#include "core/ClearAutoUsePayload.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/DeviceRequest.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/IgnoreDevicePayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RuleRequest.h"
#include "core/StateBits.h"
#include "core/StringPayload.h"
#include "core/ToggleAutoUsePayload.h"
#include "core/UnbindAckEvent.h"
#include "devices/AutoUseKeys.h"
#include "devices/ClientStateXML.h"
#include "devices/DeviceCommands.h"
#include "devices/UseConsent.h"

#include <utility>

// The two qualify flags are kept by reference, so changes made by their owner are seen at once.
// owner_ gets lambdas over `this` that call the stored functions when used, not copies of them.
DeviceHandlers::DeviceHandlers(Application& config, const bool& qualifyByName,
                               const bool& qualifyByInterface, std::function<bool()> ensureClientDriver,
                               std::function<bool()> mayStopOthersUse,
                               std::function<bool(uint32_t, uint16_t)> attached)
    : config_(config),
      qualifyByName_(qualifyByName),
      qualifyByInterface_(qualifyByInterface),
      ensureClientDriver_(std::move(ensureClientDriver)),
      mayStopOthersUse_(std::move(mayStopOthersUse)),
      attached_(std::move(attached)),
      owner_(config_, connectionStates_, beforeHooks_, acks_, passwords_, qualifyByName_, qualifyByInterface_,
             DeviceOwner::Needs{
                 [this] { return ensureClientDriver_(); }, [this] { return mayStopOthersUse_(); },
                 [this](uint32_t address, uint16_t connectionId) {
                     // An empty `attached` function counts as not attached instead of throwing
                     // std::bad_function_call.
                     return attached_ && attached_(address, connectionId);
                 },
                 [this](std::chrono::milliseconds delay, std::function<void()> post) {
                     // The owner's delayed posts go through the same DelayedUse that the power
                     // cycle uses and that stop() stops first.
                     delayedUse_.postAfter(delay, std::move(post));
                 }})
{
}

const std::vector<DeviceHandlers::Binding>& DeviceHandlers::bindings()
{
    // A function-local static: built once and shared by every instance; the member pointers let
    // each instance's subscription call its own handlers.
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
        {ID_SEND_DEVICE_PASSWORD, &DeviceHandlers::handleSendDevicePassword},
        {ID_BEFORE_HOOKS_ENDED, &DeviceHandlers::handleBeforeHooksEnded},
        {ID_DEVICE_REQUEST_EXPIRED, &DeviceHandlers::handleRequestExpired},
        {ID_DEVICE_ATTACHED, &DeviceHandlers::handleDeviceAttached},
        {ID_DEVICE_NOT_ATTACHED, &DeviceHandlers::handleDeviceNotAttached},
        {ID_USE_REFUSED, &DeviceHandlers::handleUseRefused},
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
    // Skip, so the connection manager and the client driver, bound after this, still get the
    // snapshot.
    event.Skip();
    ConnectionEvent snapshot;
    // A missing or mismatched payload leaves the mirror untouched.
    if (!eventbus::takePayload(event, snapshot))
        return;
    connectionStates_.connectionChanged(snapshot);
    // When the link is gone, the owner, the password attempts and the refusal gate are each
    // cleared for that connection; erasing from refusedUseLogged_ lets the next session's first
    // refused server request be logged again.
    if (!linkAlive(snapshot.state)) {
        owner_.connectionClosed(snapshot.connectionId);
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
    // The released waits are collected under the lock but submitted only after it is dropped.
    std::vector<ConnectionMirror::UseWhenFree> waited;
    {
        // Held through the decision and the events it posts.
        ThreadOwnedMutex::Locker lock(connectionStates_.mutex());
        // The callback runs with the lock held and decides, for each free device, whether auto-use
        // takes it; the returned waits are the use-when-free entries that this change lets go.
        waited = connectionStates_.deviceChanged(
            device, [this](const DeviceEvent& d, const ConnectionEvent& c) { return autoUseFreeDevice(d, c); });
    }
    // The owner's next request may start the client driver: not under the mirror's lock.
    owner_.deviceChanged(device);
    // Each released wait becomes an ordinary Use request by the asker who queued it, and keeps its
    // answer tags so the reply goes back to that asker.
    for (const ConnectionMirror::UseWhenFree& use : waited) {
        DeviceRequest request(DeviceRequest::Kind::Use, use.asker, use.address, use.connectionId);
        request.answerTags = use.answerTags;
        owner_.submit(request);
    }
}

void DeviceHandlers::handleQueueUseWhenFree(wxThreadEvent& event)
{
    QualifiedAddressPayload device;
    // No Skip here: the queued wait is handled only by this object.
    if (eventbus::takePayload(event, device))
        owner_.waitUntilFree(device.address, device.connectionId);
}

bool DeviceHandlers::autoUseFreeDevice(const DeviceEvent& device, const ConnectionEvent& connection)
{
    return autoUse_.decideFreeDevice(device, connection);
}

void DeviceHandlers::runClientHooks(ClientHooks::Moment moment, const DeviceEvent& device,
                                      const ConnectionEvent& connection, uint32_t address, const Asker& asker)
{
    // A new ClientHooks is built on every run, so configuration and the qualify flags are read at
    // hook time; each command is queued under the request's asker and in the connection's turn.
    for (const ClientHooks::Command& c :
         ClientHooks(config_, qualifyByName_, qualifyByInterface_).commands(moment, device, connection, address))
        hooks_.add(asker, HookQueue::turnOf(connection), connection.connectionId, address, c.key, c.command);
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
    // A result of 0 is success; any other value goes the failure way.
    if (ack.result == 0)
        handleBindAckSucceeded(ack);
    else
        handleBindAckFailed(ack);
}

void DeviceHandlers::handleBindAckSucceeded(const BindAckEvent& ack)
{
    owner_.bindAnswered(ack);
}

void DeviceHandlers::handleBindAckFailed(const BindAckEvent& ack)
{
    // The failure path hands the owner the same call as success; which follow-up the ack needs is
    // left to DeviceOwner.
    owner_.bindAnswered(ack);
}

void DeviceHandlers::handleUnbindAck(wxThreadEvent& event)
{
    event.Skip();
    UnbindAckEvent ack;
    if (eventbus::takePayload(event, ack))
        owner_.unbindAnswered(ack);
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

wxString DeviceHandlers::getClientStateXML()
{
    // Held until the document is printed; each configuration read and peer
    // address look-up inside takes and releases its own lock.
    ThreadOwnedMutex::Locker lock(connectionStates_.mutex());
    ClientStateXML::Qualifying qualifying;
    qualifying.byName = qualifyByName_;
    qualifying.byInterface = qualifyByInterface_;
    // The states are read while the lock is held, so they cannot change while the document is
    // built.
    return ClientStateXML::document(connectionStates_.states(), config_, qualifying);
}

namespace {
// The rule request an event carries; one from outside, with the Parts'
// payload (or none), is of an asker that cannot be known.
template <class T>
std::optional<std::pair<T, Asker>> ruleRequest(const wxThreadEvent& event, T RuleRequest::*field)
{
    // `(*request).*field` picks the member the caller named, e.g. &RuleRequest::toggle, together
    // with the request's asker.
    if (const std::optional<RuleRequest> request = eventbus::payloadOf<RuleRequest>(event))
        return std::make_pair((*request).*field, request->asker);
    T payload;
    if (!eventbus::takePayload(event, payload))
        return std::nullopt;
    return std::make_pair(payload, Asker::unknown());
}
}  // namespace

void DeviceHandlers::handleToggleAutoUseAll(wxThreadEvent& event)
{
    const std::optional<RuleRequest> request = eventbus::payloadOf<RuleRequest>(event);
    // With no RuleRequest the toggle still happens, under an unknown asker; no other payload is
    // looked for.
    autoUse_.toggleAll(request ? request->asker : Asker::unknown());
}

void DeviceHandlers::handleToggleAutoUseHub(wxThreadEvent& event)
{
    if (const auto request = ruleRequest(event, &RuleRequest::toggle))
        autoUse_.toggleHub(request->first, request->second);
}

void DeviceHandlers::toggleDeviceRule(wxThreadEvent& event, AutoUseRules::DeviceRule rule)
{
    if (const auto request = ruleRequest(event, &RuleRequest::toggle))
        autoUse_.toggleDeviceRule(request->first, rule, request->second);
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
    // The three request handlers differ only in the toggle id they pass; the address comes from a
    // RuleRequest when there is one, otherwise from a plain address payload.
    if (const std::optional<RuleRequest> request = eventbus::payloadOf<RuleRequest>(event)) {
        autoUse_.postToggle(request->address, request->connectionId, toggleId, request->asker);
        return;
    }
    QualifiedAddressPayload device;
    if (eventbus::takePayload(event, device))
        autoUse_.postToggle(device.address, device.connectionId, toggleId, Asker::unknown());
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
    const std::optional<RuleRequest> request = eventbus::payloadOf<RuleRequest>(event);
    // Without a RuleRequest the hub's server name is read from the event's string.
    autoUse_.requestHub(request ? request->serverName : event.GetString(),
                        request ? request->asker : Asker::unknown());
}

void DeviceHandlers::handleClearAutoUse(wxThreadEvent& event)
{
    ClearAutoUsePayload request;
    // Only the pattern "*" does anything: it removes both rule groups in one applyConfig, and any
    // other pattern is ignored.
    if (eventbus::takePayload(event, request) && request.pattern == "*")
        config_.applyConfig(ConfigEdits().removeGroup("/AutoShare").removeGroup(AutoUseKeys::kOwnerGroup));
}

void DeviceHandlers::handleUseDevice(wxThreadEvent& event)
{
    // A DeviceRequest keeps its kind, asker and tags; a plain address becomes a Use by an unknown
    // asker.
    if (const std::optional<DeviceRequest> request = eventbus::payloadOf<DeviceRequest>(event)) {
        owner_.submit(*request);
        return;
    }
    QualifiedAddressPayload device;
    if (eventbus::takePayload(event, device))
        owner_.submit(DeviceRequest(DeviceRequest::Kind::Use, Asker::unknown(), device.address, device.connectionId));
}

// The owner's own orders pass on to the connections; one from outside is a
// request like any other, whose asker cannot be known.
void DeviceHandlers::handleSendDevicePassword(wxThreadEvent& event)
{
    event.Skip();
    // The password is the payload's string and travels in a UseWithPassword request.
    if (const std::optional<AddressConnIdStringPayload> p = eventbus::payloadOf<AddressConnIdStringPayload>(event))
        owner_.submit(DeviceRequest(DeviceRequest::Kind::UseWithPassword, Asker::unknown(), p->address,
                                    p->connectionId, p->string));
}

void DeviceHandlers::handleBeforeHooksEnded(wxThreadEvent& event)
{
    // The id in the event's int is handed to the owner unchanged.
    owner_.hooksEnded(event.GetInt());
}

void DeviceHandlers::handleRequestExpired(wxThreadEvent& event)
{
    owner_.expired(event.GetInt());
}

void DeviceHandlers::handleDeviceAttached(wxThreadEvent& event)
{
    event.Skip();
    QualifiedAddressPayload device;
    // True marks a successful attach; the handler below passes false for the same payload type.
    if (eventbus::takePayload(event, device))
        owner_.attached(device.address, device.connectionId, true);
}

// The driver could not attach what its server bound: the owner gives it back.
void DeviceHandlers::handleDeviceNotAttached(wxThreadEvent& event)
{
    event.Skip();
    QualifiedAddressPayload device;
    if (eventbus::takePayload(event, device))
        owner_.attached(device.address, device.connectionId, false);
}

void DeviceHandlers::handleUseRefused(wxThreadEvent& event)
{
    QualifiedAddressPayload device;
    if (eventbus::takePayload(event, device))
        owner_.passwordRefused(device.address, device.connectionId);
}

void DeviceHandlers::handleServerUseRequest(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (!eventbus::takePayload(event, request))
        return;
    // The mirror is only read under the lock; the request is submitted after it, since a submit
    // may start the client driver.
    std::optional<Asker> asker;
    wxString host;
    int32_t port = 0;
    {
        ThreadOwnedMutex::Locker lock(connectionStates_.mutex());
        const ConnectionState* record = connectionStates_.find(request.connectionId);
        const DeviceEvent* device =
            record != nullptr ? record->findDevice(request.address, request.connectionId) : nullptr;
        // Both the device and the connection's event are needed; without either, asker stays empty
        // and the request is refused.
        if (device != nullptr && record->event) {
            host = record->event->host;
            port = record->event->port;
            // UseConsent names the asker that stands behind this use, an auto-use rule or a server
            // the user trusts, or none.
            asker = UseConsent(config_, autoUse_).askerOf(*device, *record->event);
        }
    }
    if (asker) {
        owner_.submit(DeviceRequest(DeviceRequest::Kind::Use, *asker, request.address, request.connectionId));
        return;
    }
    // Anyone who announces a server could otherwise plug a keyboard in here.
    if (refusedUseLogged_.insert(request.connectionId).second)
        wxLogMessage("Server %s:%d asked this client to use device %u; neither an auto-use rule nor the server is "
                     "trusted by the user for it, ignored (and any more from this server)",
                     host, static_cast<int>(port), request.address);
}

// A control request passes it in the wait of the configuration's failure;
// the release is not queued when a rule holding the device stayed on.
void DeviceHandlers::handleStopUsingDevice(wxThreadEvent& event)
{
    if (const std::optional<DeviceRequest> request = eventbus::payloadOf<DeviceRequest>(event)) {
        owner_.submit(*request);
        return;
    }
    QualifiedAddressPayload device;
    if (eventbus::takePayload(event, device))
        owner_.submit(
            DeviceRequest(DeviceRequest::Kind::Release, Asker::unknown(), device.address, device.connectionId));
}

void DeviceHandlers::handleStopUsingAllLocal(wxThreadEvent& event)
{
    const std::optional<DeviceRequest> request = eventbus::payloadOf<DeviceRequest>(event);
    // With no DeviceRequest, all local devices are released for an unknown asker; any other
    // payload is not read.
    owner_.submit(request ? *request : DeviceRequest(DeviceRequest::Kind::ReleaseAllLocal, Asker::unknown()));
}

void DeviceHandlers::handleStopUsingAll(wxThreadEvent& event)
{
    if (const std::optional<DeviceRequest> request = eventbus::payloadOf<DeviceRequest>(event)) {
        owner_.submit(*request);
        return;
    }
    StringPayload hub;
    if (eventbus::takePayload(event, hub))
        owner_.submit(DeviceRequest(DeviceRequest::Kind::ReleaseAll, Asker::unknown(), 0, 0, hub.string));
}

void DeviceHandlers::handleSetClientEventHook(wxThreadEvent& event)
{
    AddressConnIdStringPayload setting;
    wxString key, value;
    // A payload or setting that fails to parse is dropped without a log.
    if (!eventbus::takePayload(event, setting) || !ClientHooks::parseSetting(setting.string, key, value))
        return;
    // The literal value "REMOVE" deletes the key instead of storing it as a command.
    if (value == "REMOVE")
        config_.applyConfig(ConfigEdits().remove(key));
    else
        config_.writeConfigString(key, value);
}

// Serves every DeviceCommands method taking address, connection and string; Result is void or bool
// and is discarded. A fresh DeviceCommands is built per event, as it holds only references.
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
    // Passed on unchanged under the send id.
    if (eventbus::takePayload(event, ignore))
        eventbus::postPayload(ID_SEND_IGNORE_DEVICE, ignore);
}

void DeviceHandlers::handleSetDeviceComPort(wxThreadEvent& event)
{
    // Skip, so later subscribers also see the serial-port request; the mirror's bool result is not
    // reported back.
    event.Skip();
    runDeviceCommand(event, &DeviceCommands::setDeviceComPort);
}
