/*
 * Handles the server's answers to bind and unbind requests. A successful bind runs the after-bind
 * hooks and saves a pending password. A failed one may reschedule an automatic use, switch off the
 * auto-use rules that caused it, report the error, or answer a password demand with a saved
 * password or a request to ask the user. An unbind acknowledgement may record a kick-off and runs
 * the after-unbind hooks. Every look-up of the device happens under the mirror's mutex and sees
 * the state the mirror holds at that moment.
 */
#include "devices/DeviceAcks.h"

#include "core/Application.h"
#include "core/BindAckEvent.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/LanguageText.h"
#include "core/MessageBoxEvent.h"
#include "core/RequestDevicePasswordPayload.h"
#include "core/StateBits.h"
#include "core/UnbindAckEvent.h"
#include "devices/AutoUseRules.h"
#include "devices/ConnectionMirror.h"
#include "devices/DevicePasswords.h"
#include "devices/DeviceOwner.h"
#include "devices/UseScheduler.h"

#include <utility>

namespace {
void showError(const wxString& text)
{
    eventbus::postPayload(ID_SHOW_COALESCABLE_MESSAGE, MessageBoxEvent(text, MessageBoxStyle::Error));
}

wxString errorUsingDevice()
{
    // The language text is formatted with one empty argument.
    return wxString::Format(lookupLanguageString("ERROR_USING_DEVICE"), wxString());
}
}  // namespace

DeviceAcks::DeviceAcks(Application& application, ConnectionMirror& mirror, AutoUseRules& rules,
                       DevicePasswords& passwords, UseScheduler& scheduler, HookRunner runHooks)
    : application_(application),
      mirror_(mirror),
      rules_(rules),
      passwords_(passwords),
      scheduler_(scheduler),
      runHooks_(std::move(runHooks))
{
}

int DeviceAcks::retryDelay()
{
    // Example: "5" gives 5; any value read as 0 or less falls back to 2.
    const int seconds = AutoUseRules::readSeconds(application_.readConfigString("/General/RetryAutoUseDelaySec", "2"));
    return seconds > 0 ? seconds : 2;
}

void DeviceAcks::bindSucceeded(const BindAckEvent& ack, const Asker& asker)
{
    // Address 0 names no device, so there is nothing to hook or save.
    if (ack.address == 0)
        return;
    ThreadOwnedMutex::Locker lock(mirror_.mutex());
    const ConnectionState* record = mirror_.find(ack.connectionId);
    const DeviceEvent* device = record != nullptr ? record->findDevice(ack.address, ack.connectionId) : nullptr;
    // Hooks run with the mirror's mutex held, on the device as the mirror lists it now.
    if (device != nullptr && record->event && runHooks_)
        runHooks_(ClientHooks::Moment::AfterBind, *device, *record->event, ack.address, asker);
    // The pending password is saved even when the device is no longer listed.
    passwords_.savePendingAfterBind(ack.address, ack.connectionId);
}

wxString DeviceAcks::bindFailed(const BindAckEvent& ack, const Asker& asker)
{
    const int32_t result = ack.result;
    // A failed bind with address 0 shows the generic error and answers nothing.
    if (ack.address == 0) {
        showError(errorUsingDevice());
        return wxString();
    }
    // Results 6 and 7 demand a password; 7 is passed on as a retry.
    const bool passwordDemand = result == 6 || result == 7;
    // Sent at most once per use attempt, so a server that keeps refusing it is not answered forever.
    const wxString saved = passwordDemand ? passwords_.savedForThisAttempt(ack.address, ack.connectionId) : wxString();

    AutoUseRules::KeyValues keys;
    wxString host, product;
    {
        ThreadOwnedMutex::Locker lock(mirror_.mutex());
        const ConnectionState* record = mirror_.find(ack.connectionId);
        const DeviceEvent* device = record != nullptr ? record->findDevice(ack.address, ack.connectionId) : nullptr;
        // A server refuses a device this client holds already, and would for
        // as long as it is held: no retry, and its rules stay as they are.
        const bool held = device != nullptr && deviceHas(device->state, DeviceStateBit::InUse) &&
                          DeviceOwner::boundByThisClient(*device);
        // Rules are read only when the device is listed, has a snapshot and is not held here;
        // otherwise keys stays default-constructed for the switch below.
        if (device != nullptr && record->event && !held) {
            const ConnectionEvent& connection = *record->event;
            host = connection.host;
            product = device->product;
            const wxString q = rules_.qualifierOf(connection);
            keys = rules_.readKeys(q, *device);
            if (keys.anyOn()) {
                // Result 1 with a rule on schedules a retry after retryDelay seconds and returns
                // before any error is shown.
                if (result == 1) {
                    scheduler_.useAfter(ack.address, ack.connectionId, retryDelay(), asker);
                    wxLogMessage("Retrying to use device at address %u on server %s (%s:%u), the previous bind failed "
                                 "with an error (see server log)",
                                 ack.address, connection.serverName, connection.host,
                                 static_cast<unsigned>(connection.port));
                    return wxString();
                }
                // The rules stay on only when a saved password is about to answer a password
                // demand; otherwise they are switched off, with the third argument false for
                // result 4.
                if (!(passwordDemand && !saved.empty()))
                    rules_.switchOff(q, *device, result != 4);
            }
        }
    }

    switch (result) {
    case 1:
        showError(errorUsingDevice());
        break;
    case 4:
        // When the all-rule or the hub rule covered the device, the refusal is only logged, not
        // shown.
        if (keys.allOrHubOn())
            wxLogMessage("%s", wxString::Format(lookupLanguageString("UNAUTHORIZED_AUTO_USE_HUB_DEVICE"), host, product));
        else
            showError(lookupLanguageString("NOT_AUTHORIZED"));
        break;
    case 6:
    case 7:
        if (!saved.empty()) {
            passwords_.markSent(ack.address, ack.connectionId);
            wxLogMessage("Sending presaved password for device %u on connection %u", ack.address,
                         static_cast<unsigned>(ack.connectionId));
            // The returned text is the password to send; every other path returns an empty string.
            return saved;
        } else {
            RequestDevicePasswordPayload request;
            request.address = ack.address;
            request.connectionId = ack.connectionId;
            // retry is 1 for result 7 and 0 for result 6.
            request.retry = result == 7 ? 1 : 0;
            eventbus::postPayload(ID_REQUEST_DEVICE_PASSWORD, request);
        }
        break;
    default:
        break;
    }
    return wxString();
}

void DeviceAcks::unbindAcknowledged(const UnbindAckEvent& ack, const Asker& asker)
{
    ThreadOwnedMutex::Locker lock(mirror_.mutex());
    const ConnectionState* record = mirror_.find(ack.connectionId);
    const DeviceEvent* device = record != nullptr ? record->findDevice(ack.address, ack.connectionId) : nullptr;
    if (device == nullptr || !record->event)
        return;
    // The mirror still holds the state from before the release.
    if (ack.status == 2 && device->connectionUUID == device->boundConnectionUUID) {
        wxLogMessage("You were just kicked off '%s'", device->product);
        QualifiedAddressPayload kicked;
        kicked.address = ack.address;
        kicked.connectionId = ack.connectionId;
        mirror_.kickedOffDevices().push_back(kicked);
    }
    // The after-unbind hooks run for every listed device with a snapshot, whether kicked off or
    // not.
    if (runHooks_)
        runHooks_(ClientHooks::Moment::AfterUnbind, *device, *record->event, ack.address, asker);
}
