/*
 * Turns requests to use or give back a device into a BeforeHooks request or a direct post on the
 * event bus. useDevice and stopUsingDevice look the device up in the mirror under the connections
 * mutex and pass it to request. request collects the hook commands of the moment and posts at once
 * when BeforeHooks answers SendNow; otherwise beforeHooksEnded posts later, after checking the
 * connection and device again. The bulk stops post a stop for each shared device and run no hooks.
 */
#include "devices/UseRequests.h"

#include "core/Application.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/HubText.h"
#include "core/QualifiedAddressPayload.h"
#include "core/StateBits.h"
#include "devices/AutoUseKeys.h"
#include "devices/AutoUseRules.h"
#include "devices/BeforeHooks.h"
#include "devices/ClientHooks.h"
#include "devices/ConnectionMirror.h"

#include <wx/log.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

UseRequests::UseRequests(Application& config, ConnectionMirror& mirror, BeforeHooks& beforeHooks, bool qualifyByName,
                         bool qualifyByInterface)
    : config_(config),
      mirror_(mirror),
      beforeHooks_(beforeHooks),
      qualifyByName_(qualifyByName),
      qualifyByInterface_(qualifyByInterface)
{
}

namespace {
// BeforeBind becomes a use request; any other moment becomes a stop request.
int performId(ClientHooks::Moment moment)
{
    return moment == ClientHooks::Moment::BeforeBind ? ID_PERFORM_USE_DEVICE : ID_PERFORM_STOP_USING_DEVICE;
}
}  // namespace

bool UseRequests::boundByThisClient(const DeviceEvent& device)
{
    return device.connectionUUID == device.boundConnectionUUID;
}

void UseRequests::useDevice(uint32_t address, uint16_t connectionId, HookAsker asker,
                            const std::function<bool()>& ensureDriver)
{
    // The driver is made before the mutex is taken; a failure ends the call before any look-up.
    if (!ensureDriver())
        return;
    ThreadOwnedMutex::Locker lock(mirror_.mutex());
    ConnectionState* record = mirror_.find(connectionId);
    const DeviceEvent* device = record == nullptr ? nullptr : record->findDevice(address, connectionId);
    // A connection or device no longer in the mirror ends the request without a post or a log.
    if (device == nullptr)
        return;
    request(ClientHooks::Moment::BeforeBind, *record, *device, address, asker);
}

void UseRequests::request(ClientHooks::Moment moment, ConnectionState& record, const DeviceEvent& device,
                          uint32_t address, HookAsker asker)
{
    // The request carries connection, transport and address, the three ids that beforeHooksEnded
    // checks again before it posts.
    BeforeHooks::Request request;
    request.asker = asker;
    request.moment = moment;
    request.connectionId = record.event->connectionId;
    request.address = address;
    request.transportId = record.event->transportId;
    // Each hook command of the moment is passed to BeforeHooks as UTF-8 key and command strings.
    for (const ClientHooks::Command& c :
         ClientHooks(config_, qualifyByName_, qualifyByInterface_).commands(moment, device, *record.event, address))
        request.commands.emplace_back(std::string(c.key.utf8_str()), std::string(c.command.utf8_str()));
    // Any other outcome leaves the post to beforeHooksEnded once the hooks end; the asker travels
    // as the event's int.
    if (beforeHooks_.submit(std::move(request)) == BeforeHooks::Outcome::SendNow)
        eventbus::postPayload(performId(moment), QualifiedAddressPayload(address, record.event->connectionId),
                              static_cast<int>(asker));
}

void UseRequests::beforeHooksEnded(int serial)
{
    // An empty result from take ends the call with no post.
    const std::optional<BeforeHooks::Request> request = beforeHooks_.take(serial);
    if (!request)
        return;
    ThreadOwnedMutex::Locker lock(mirror_.mutex());
    ConnectionState* record = mirror_.find(request->connectionId);
    // The transport id must match as well, so a connection id now held by a new transport does not
    // get a request made for the old one.
    if (record == nullptr || record->event->transportId != request->transportId ||
        record->findDevice(request->address, request->connectionId) == nullptr) {
        wxLogMessage("Device %u of connection %u went away while its hooks ran, nothing is asked of its server",
                     request->address, static_cast<unsigned>(request->connectionId));
        return;
    }
    eventbus::postPayload(performId(request->moment), QualifiedAddressPayload(request->address, request->connectionId),
                          static_cast<int>(request->asker));
}

void UseRequests::stopUsingDevice(uint32_t address, uint16_t connectionId, HookAsker asker, bool adminOrDaemon)
{
    ThreadOwnedMutex::Locker lock(mirror_.mutex());
    ConnectionState* record = mirror_.find(connectionId);
    // For an unknown connection only an admin or daemon may still ask, and the stop is then posted
    // without hooks.
    if (record == nullptr) {
        if (adminOrDaemon)
            eventbus::postPayload(ID_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(address, connectionId));
        return;
    }
    const DeviceEvent* device = record->findDevice(address, connectionId);
    if (device != nullptr && boundByThisClient(*device)) {
        // A rule left on would take the device again: it stays.
        if (!switchAutoUseOff(*device, record->event->serverName, record->event->interfaceName))
            return;
    } else if (!adminOrDaemon) {
        // A device of another client, or one no longer listed, is left alone unless adminOrDaemon.
        return;
    }
    // A listed device runs its BeforeUnbind hooks first; an unlisted one is stopped at once.
    if (device != nullptr)
        request(ClientHooks::Moment::BeforeUnbind, *record, *device, address, asker);
    else
        eventbus::postPayload(ID_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(address, connectionId));
}

bool UseRequests::switchAutoUseOff(const DeviceEvent& device, const wxString& serverName,
                                   const wxString& interfaceName)
{
    // The qualifier is built with this object's name and interface settings.
    const wxString q = AutoUseKeys::serverQualifier(serverName, device.serverSerial, interfaceName, qualifyByName_,
                                                    qualifyByInterface_);
    return AutoUseRules::switchOffHolding(config_, q, device);
}

void UseRequests::stopUsingAllLocal()
{
    ThreadOwnedMutex::Locker lock(mirror_.mutex());
    // Only shared devices this client holds are stopped.
    for (const auto& entry : mirror_.states())
        for (const DeviceEvent& device : entry.second->devices)
            if (deviceHas(device.state, DeviceStateBit::Shared) && boundByThisClient(device))
                eventbus::postPayload(ID_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(device.address, entry.second->event->connectionId));
}

void UseRequests::stopUsingAll(const wxString& hubText)
{
    // A relay hub id matches no connection here, so nothing is stopped.
    if (isLumenoId(hubText))
        return;
    ThreadOwnedMutex::Locker lock(mirror_.mutex());
    const std::vector<ConnectionState*> named = mirror_.findByHubText(hubText);
    for (const auto& entry : mirror_.states()) {
        const ConnectionEvent& connection = *entry.second->event;
        // An empty hubText matches every connection. Otherwise only the connections the mirror
        // resolved from the text match. Shared devices of other clients are stopped too.
        if (!hubText.empty() && std::find(named.begin(), named.end(), entry.second.get()) == named.end())
            continue;
        for (const DeviceEvent& device : entry.second->devices)
            if (deviceHas(device.state, DeviceStateBit::Shared))
                eventbus::postPayload(ID_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(device.address, connection.connectionId));
    }
}
