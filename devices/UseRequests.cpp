#include "devices/UseRequests.h"

#include "core/Application.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/HubText.h"
#include "core/QualifiedAddressPayload.h"
#include "core/StateBits.h"
#include "devices/AutoUseKeys.h"
#include "devices/ClientHooks.h"
#include "devices/ConnectionMirror.h"

UseRequests::UseRequests(Application& config, ConnectionMirror& mirror, bool qualifyByName, bool qualifyByInterface)
    : config_(config), mirror_(mirror), qualifyByName_(qualifyByName), qualifyByInterface_(qualifyByInterface)
{
}

bool UseRequests::boundByThisClient(const DeviceEvent& device)
{
    return device.connectionUUID == device.boundConnectionUUID;
}

void UseRequests::useDevice(uint32_t address, uint16_t connectionId, const std::function<bool()>& ensureDriver)
{
    if (!ensureDriver())
        return;
    ThreadOwnedMutex::Locker lock(mirror_.mutex());
    ConnectionState* record = mirror_.find(connectionId);
    const DeviceEvent* device = record == nullptr ? nullptr : record->findDevice(address, connectionId);
    if (device == nullptr)
        return;
    ClientHooks(config_, qualifyByName_, qualifyByInterface_)
        .run(ClientHooks::Moment::BeforeBind, *device, *record->event, address);
    eventbus::postPayload(ID_PERFORM_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
}

void UseRequests::stopUsingDevice(uint32_t address, uint16_t connectionId, bool adminOrDaemon)
{
    ThreadOwnedMutex::Locker lock(mirror_.mutex());
    ConnectionState* record = mirror_.find(connectionId);
    if (record == nullptr) {
        if (adminOrDaemon)
            eventbus::postPayload(ID_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(address, connectionId));
        return;
    }
    const DeviceEvent* device = record->findDevice(address, connectionId);
    if (device != nullptr && boundByThisClient(*device))
        switchAutoUseOff(*device, record->event->serverName, record->event->interfaceName);
    else if (!adminOrDaemon)
        return;
    if (device != nullptr)
        ClientHooks(config_, qualifyByName_, qualifyByInterface_)
            .run(ClientHooks::Moment::BeforeUnbind, *device, *record->event, address);
    eventbus::postPayload(ID_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(address, connectionId));
}

void UseRequests::switchAutoUseOff(const DeviceEvent& device, const wxString& serverName,
                                   const wxString& interfaceName)
{
    const wxString q = AutoUseKeys::serverQualifier(serverName, device.serverSerial, interfaceName, qualifyByName_,
                                                    qualifyByInterface_);
    const wxString keys[] = {AutoUseKeys::devicePort(q, device.idProduct, device.idVendor, device.address),
                             AutoUseKeys::device(q, device.idProduct, device.idVendor),
                             AutoUseKeys::port(q, device.address), AutoUseKeys::hub(q), AutoUseKeys::kAll};
    for (const wxString& key : keys) {
        wxString value;
        if (config_.queryConfigString(key, value) && value == "1")
            config_.writeConfigString(key, "0");
    }
}

void UseRequests::stopUsingAllLocal()
{
    ThreadOwnedMutex::Locker lock(mirror_.mutex());
    for (const auto& entry : mirror_.states())
        for (const DeviceEvent& device : entry.second->devices)
            if (deviceHas(device.state, DeviceStateBit::Shared) && boundByThisClient(device))
                eventbus::postPayload(ID_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(device.address, entry.second->event->connectionId));
}

void UseRequests::stopUsingAll(const wxString& hubText)
{
    if (isLumenoId(hubText))
        return;
    ThreadOwnedMutex::Locker lock(mirror_.mutex());
    for (const auto& entry : mirror_.states()) {
        const ConnectionEvent& connection = *entry.second->event;
        if (!hubText.empty() && !hubTextNames(hubText, connection.host, connection.port))
            continue;
        for (const DeviceEvent& device : entry.second->devices)
            if (deviceHas(device.state, DeviceStateBit::Shared))
                eventbus::postPayload(ID_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(device.address, connection.connectionId));
    }
}
