/*
 * Carries out the smaller per-device requests by posting events on the bus. customEvent and
 * renameDevice look the device up in the connection mirror under its mutex and post while still
 * holding it. powerCyclePort needs no lookup and splits the cycle into an immediate off and a
 * delayed on. setDeviceComPort only records the name through the mirror.
 */
#include "devices/DeviceCommands.h"

#include "core/AddressConnIdStringPayload.h"
#include "core/Application.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/PortPowerControlPayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/SetDeviceNicknamePayload.h"
#include "devices/ConnectionMirror.h"
#include "devices/DelayedUse.h"
#include "devices/DeviceCommandText.h"

#include <wx/log.h>

#include <chrono>

namespace {
// Builds the payload shared by the port=on/off words and the power cycle; the callers pass 1 for
// on and 0 for off.
void postPortPower(uint32_t address, uint16_t connectionId, uint8_t state)
{
    PortPowerControlPayload power;
    power.address = address;
    power.connectionId = connectionId;
    power.state = state;
    eventbus::postPayload(ID_SET_PORT_POWER, power);
}
}  // namespace

DeviceCommands::DeviceCommands(Application& config, ConnectionMirror& mirror) : config_(config), mirror_(mirror) {}

void DeviceCommands::customEvent(uint32_t address, uint16_t connectionId, const wxString& command)
{
    // Held for the whole loop, so the device list cannot change between the lookup and the posting
    // of its request.
    ThreadOwnedMutex::Locker lock(mirror_.mutex());
    ConnectionState* record = mirror_.find(connectionId);
    // An unknown connection gives no event and no log; an address missing from its device list
    // ends the same way, as no device matches.
    if (record == nullptr)
        return;
    for (const DeviceEvent& device : record->devices) {
        // Both address and connection must match, and the loop does not stop at the first match,
        // so each matching entry gets the command.
        if (device.address != address || device.connectionId != connectionId)
            continue;
        switch (DeviceCommandText::classify(command)) {
        case DeviceCommandText::Kind::PowerCyclePort:
            eventbus::postPayload(ID_POWER_CYCLE_PORT, QualifiedAddressPayload(address, connectionId));
            break;
        case DeviceCommandText::Kind::ClaimPort:
            eventbus::postPayload(ID_CLAIM_PORT, QualifiedAddressPayload(address, connectionId));
            break;
        case DeviceCommandText::Kind::ReleasePort:
            eventbus::postPayload(ID_RELEASE_PORT, QualifiedAddressPayload(address, connectionId));
            break;
        case DeviceCommandText::Kind::PortOn:
            postPortPower(address, connectionId, 1);
            break;
        case DeviceCommandText::Kind::PortOff:
            postPortPower(address, connectionId, 0);
            break;
        case DeviceCommandText::Kind::ClientHook: {
            wxString setting;
            // On refusal `setting` holds only the key, which the warning names; no hook event is
            // sent for it.
            if (!DeviceCommandText::fillHookSetting(command, device.idVendor, device.idProduct, address,
                                                    device.serverSerial, setting)) {
                wxLogWarning("Hook %s not set for device %u: the server serial holds characters other than letters, "
                             "digits, \".\", \"-\", \"_\" and \":\"",
                             setting, address);
                break;
            }
            // Now, so that the request's answer says whether the file took it.
            eventbus::processPayload(ID_SET_CLIENT_EVENT_HOOK,
                                     AddressConnIdStringPayload(address, connectionId, setting));
            break;
        }
        // Only the id placeholders are filled for the server; "$ADDRESS$" and "$SERVER_SERIAL$"
        // reach it literally.
        case DeviceCommandText::Kind::ServerText:
            eventbus::postPayload(ID_SEND_CUSTOM_EVENT_TO_SERVER,
                                  AddressConnIdStringPayload(
                                      address, connectionId,
                                      DeviceCommandText::fillServerText(command, device.idVendor, device.idProduct)));
            break;
        }
    }
}

void DeviceCommands::powerCyclePort(uint32_t address, uint16_t connectionId, DelayedUse& later)
{
    // The port is turned off at once; it stays off until `later` runs the second post one second
    // on.
    postPortPower(address, connectionId, 0);
    // Address and connection are captured by value because the lambda runs after this call has
    // returned.
    later.postAfter(std::chrono::seconds(1), [address, connectionId] { postPortPower(address, connectionId, 1); });
}

void DeviceCommands::renameDevice(uint32_t address, uint16_t connectionId, const wxString& nickname)
{
    ThreadOwnedMutex::Locker lock(mirror_.mutex());
    ConnectionState* record = mirror_.find(connectionId);
    if (record == nullptr)
        return;
    // The connection is fixed by find, so only the address is compared; the first device with it
    // is renamed and the loop ends.
    for (const DeviceEvent& device : record->devices) {
        if (device.address != address)
            continue;
        SetDeviceNicknamePayload payload;
        payload.address = device.address;
        payload.connectionId = connectionId;
        payload.idVendor = device.idVendor;
        payload.idProduct = device.idProduct;
        // The setting is read on every rename, so a change takes effect on the next one; when it
        // is false, deviceSerial is left as the payload was built.
        if (config_.readConfigBool("/General/QualifyNicknameBySerial", false))
            payload.deviceSerial = device.deviceSerial;
        payload.nickname = nickname;
        eventbus::postPayload(ID_SEND_DEVICE_NICKNAME, payload);
        return;
    }
}

bool DeviceCommands::setDeviceComPort(uint32_t address, uint16_t connectionId, const wxString& portName)
{
    // The mirror's answer is passed straight through.
    return mirror_.setComPortName(connectionId, address, portName);
}
