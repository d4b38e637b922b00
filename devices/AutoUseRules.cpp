/*
 * Keeps the auto-use rules as configuration keys and acts on them. A free device is checked
 * against its five keys (all, hub, device-and-port, device, port); when any of them is on, the
 * device goes to the scheduler with a delay and the asker whose rule covers it. A toggle flips one
 * key and records its owner in the same save. Only when that save is taken and the rule is now on
 * does it schedule every matching device in the mirror that lacks the in-use bit. postToggle and
 * requestHub build a toggle payload from the mirror under its mutex and dispatch it through the
 * event bus.
 */
#include "devices/AutoUseRules.h"

#include "core/Application.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/RuleRequest.h"
#include "core/StateBits.h"
#include "core/ToggleAutoUsePayload.h"
#include "devices/AutoUseKeys.h"
#include "devices/ConnectionMirror.h"
#include "devices/UseScheduler.h"

#include <climits>

namespace {
// Only this exact text means on; "01", "true" or " 1" are all off.
const char* const kOn = "1";

// The found flag is ignored: the value starts empty and only the text decides, so a key that is
// not found reads as off unless the query fills it.
wxString readKey(Application& application, const wxString& key)
{
    wxString value;
    application.queryConfigString(key, value);
    return value;
}

bool lacksInUse(uint8_t state)
{
    return !deviceHas(state, DeviceStateBit::InUse);
}
}  // namespace

bool AutoUseRules::KeyValues::anyOn() const
{
    return all == kOn || hub == kOn || devicePort == kOn || device == kOn || port == kOn;
}

bool AutoUseRules::KeyValues::allOrHubOn() const
{
    return all == kOn || hub == kOn;
}

AutoUseRules::AutoUseRules(Application& application, ConnectionMirror& mirror, UseScheduler& scheduler,
                           const bool& byName, const bool& byInterface)
    : application_(application), mirror_(mirror), scheduler_(scheduler), byName_(byName), byInterface_(byInterface)
{
}

wxString AutoUseRules::serverQualifier(const wxString& serverName, const wxString& serverSerial,
                                       const wxString& interfaceName) const
{
    return AutoUseKeys::serverQualifier(serverName, serverSerial, interfaceName, byName_, byInterface_);
}

wxString AutoUseRules::qualifierOf(const ConnectionEvent& connection) const
{
    return serverQualifier(connection.serverName, connection.serverSerial, connection.interfaceName);
}

// Saturating, atoi-like parse: "  -12abc" gives -12, "abc" and "-" give 0, and "99999999999"
// returns INT_MAX as soon as the running value passes it. Because of that early return, the long
// long never overflows.
int AutoUseRules::readSeconds(const wxString& text)
{
    // A failed native conversion yields a null buffer, which is read as empty and gives 0.
    const wxCharBuffer native = text.mb_str(wxConvLibc);
    const char* p = native.data() != nullptr ? native.data() : "";
    // Skips the space character and '\t' through '\r' (tab, line feed, vertical tab, form feed,
    // carriage return).
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT_MAX)
            return negative ? INT_MIN : INT_MAX;
    }
    return static_cast<int>(negative ? -value : value);
}

int AutoUseRules::autoUseDelay()
{
    wxString text;
    application_.queryConfigStringDefault("/General/AutoUseDelaySec", text, "0");
    const int seconds = readSeconds(text);
    // The key defaults to "0"; "-5" and unparsable text both end up as 0.
    return seconds < 0 ? 0 : seconds;
}

wxString AutoUseRules::toggleKey(const wxString& key, const Asker& asker)
{
    ConfigEdits edits;
    const wxString value = toggleEdits(key, asker, edits);
    // A change the file did not take is not made: the rule stays as it was
    // and nothing that follows from it happens.
    return application_.applyConfig(edits) ? value : wxString();
}

wxString AutoUseRules::toggleEdits(const wxString& key, const Asker& asker, ConfigEdits& edits)
{
    wxString old;
    const bool exists = application_.queryConfigString(key, old);
    // A missing key, and any value other than exactly "1", flips to "1"; only "1" flips to "0".
    const wxString value = exists && old == kOn ? "0" : "1";
    // Saved with the rule: a rule never comes on as root's for want of it.
    if (value == kOn)
        noteOwner(key, asker, edits);
    edits.set(key, value);
    return value;
}

void AutoUseRules::noteOwner(const wxString& key, const Asker& asker, ConfigEdits& edits)
{
    const wxString owner = AutoUseKeys::owner(key);
    const wxString text = asker.ownerText();
    wxString old;
    const bool exists = application_.queryConfigString(owner, old);
    // A missing owner entry compares as empty. The edit is added only when the stored text differs
    // from ownerText, which keeps unchanged owners out of the save.
    if ((exists ? old : wxString()) != text)
        edits.set(owner, text);
}

// Keys are checked in the order all, hub, device-and-port, device, port. An instance-owned rule
// returns at once; otherwise the owner of the first rule that is on is kept. Example: hub on and
// owned by another user, port on and owned by the instance, gives the instance.
std::optional<Asker> AutoUseRules::coveringAsker(const wxString& q, const DeviceEvent& d)
{
    const wxString keys[] = {AutoUseKeys::kAll, AutoUseKeys::hub(q),
                             AutoUseKeys::devicePort(q, d.idProduct, d.idVendor, d.address),
                             AutoUseKeys::device(q, d.idProduct, d.idVendor), AutoUseKeys::port(q, d.address)};
    std::optional<Asker> first;
    for (const wxString& key : keys) {
        if (readKey(application_, key) != kOn)
            continue;
        const Asker owner = Asker::fromOwnerText(readKey(application_, AutoUseKeys::owner(key)));
        if (owner.isInstance())
            return owner;
        if (!first)
            first = owner;
    }
    return first;
}

AutoUseRules::KeyValues AutoUseRules::readKeys(const wxString& q, const DeviceEvent& d)
{
    KeyValues keys;
    keys.devicePort = readKey(application_, AutoUseKeys::devicePort(q, d.idProduct, d.idVendor, d.address));
    keys.device = readKey(application_, AutoUseKeys::device(q, d.idProduct, d.idVendor));
    keys.port = readKey(application_, AutoUseKeys::port(q, d.address));
    keys.hub = readKey(application_, AutoUseKeys::hub(q));
    keys.all = readKey(application_, AutoUseKeys::kAll);
    return keys;
}

bool AutoUseRules::switchOff(const wxString& q, const DeviceEvent& d, bool allAndHubToo)
{
    ConfigEdits edits;
    // All and hub go into the same edit set as the device keys, so all five writes are saved or
    // refused together.
    if (allAndHubToo)
        edits.set(AutoUseKeys::kAll, "0").set(AutoUseKeys::hub(q), "0");
    edits.set(AutoUseKeys::devicePort(q, d.idProduct, d.idVendor, d.address), "0")
        .set(AutoUseKeys::device(q, d.idProduct, d.idVendor), "0")
        .set(AutoUseKeys::port(q, d.address), "0");
    return application_.applyConfig(edits);
}

bool AutoUseRules::switchOffHolding(Application& application, const wxString& q, const DeviceEvent& d)
{
    const wxString keys[] = {AutoUseKeys::devicePort(q, d.idProduct, d.idVendor, d.address),
                             AutoUseKeys::device(q, d.idProduct, d.idVendor), AutoUseKeys::port(q, d.address),
                             AutoUseKeys::hub(q), AutoUseKeys::kAll};
    ConfigEdits edits;
    for (const wxString& key : keys)
        if (readKey(application, key) == kOn)
            edits.set(key, "0");
    // When no rule is on there is nothing to save, and that counts as success without touching the
    // file.
    return edits.empty() || application.applyConfig(edits);
}

bool AutoUseRules::decideFreeDevice(const DeviceEvent& device, const ConnectionEvent& connection)
{
    const wxString q = qualifierOf(connection);
    // With no key on, nothing is scheduled and the device is left free.
    if (!readKeys(q, device).anyOn())
        return false;
    int seconds = autoUseDelay();
    // The kicked-off pause applies only when no delay is configured; with a delay, the kicked
    // entry stays in the list.
    if (seconds == 0) {
        // A device the server just took from us is asked for again after a pause, once.
        auto& kicked = mirror_.kickedOffDevices();
        for (auto it = kicked.begin(); it != kicked.end(); ++it) {
            // Matching needs both address and connection id. Erasing the entry means a later free
            // report of the same device gets no pause.
            if (it->address == device.address && it->connectionId == device.connectionId) {
                kicked.erase(it);
                seconds = 3;
                break;
            }
        }
    }
    // A key was just read as on, so coveringAsker normally finds an owner; Asker::unknown() covers
    // a read that finds none.
    scheduler_.useAfter(device.address, device.connectionId, seconds, coveringAsker(q, device).value_or(Asker::unknown()));
    return true;
}

void AutoUseRules::toggleAll(const Asker& asker)
{
    // An empty result (save refused) or "0" (rule turned off) schedules nothing; only turning the
    // rule on sweeps the devices.
    if (toggleKey(AutoUseKeys::kAll, asker) != kOn)
        return;
    // The lock is held across the sweep so states and device lists stay fixed while iterated; the
    // delay is reread for each device.
    ThreadOwnedMutex::Locker lock(mirror_.mutex());
    for (const auto& entry : mirror_.states()) {
        // A record without a connection event has no connection id to schedule under, so it is
        // skipped.
        if (!entry.second->event)
            continue;
        const uint16_t connectionId = entry.second->event->connectionId;
        for (const DeviceEvent& d : entry.second->devices)
            if (lacksInUse(d.state))
                scheduler_.useAfter(d.address, connectionId, autoUseDelay(), asker);
    }
}

void AutoUseRules::toggleHub(const ToggleAutoUsePayload& p, const Asker& asker)
{
    const wxString q = serverQualifier(p.serverName, p.serverSerial, p.serverInterfaceName);
    if (toggleKey(AutoUseKeys::hub(q), asker) != kOn)
        return;
    ThreadOwnedMutex::Locker lock(mirror_.mutex());
    for (const auto& entry : mirror_.states()) {
        const ConnectionEvent* c = entry.second->event.get();
        if (c == nullptr)
            continue;
        // Server matching follows the qualifier: by name or by serial as byName_ says, plus the
        // interface when byInterface_ is set.
        const bool sameServer = byName_ ? c->serverName == p.serverName : c->serverSerial == p.serverSerial;
        if (!sameServer || (byInterface_ && c->interfaceName != p.serverInterfaceName))
            continue;
        for (const DeviceEvent& d : entry.second->devices)
            if (lacksInUse(d.state))
                scheduler_.useAfter(d.address, c->connectionId, autoUseDelay(), asker);
    }
}

void AutoUseRules::toggleDeviceRule(const ToggleAutoUsePayload& p, DeviceRule rule, const Asker& asker)
{
    const wxString q = serverQualifier(p.serverName, p.serverSerial, p.serverInterfaceName);
    const wxString devicePort = AutoUseKeys::devicePort(q, p.idProduct, p.idVendor, p.address);
    const wxString device = AutoUseKeys::device(q, p.idProduct, p.idVendor);
    const wxString port = AutoUseKeys::port(q, p.address);
    // Picks which of the three keys flips. The reference points at one of the locals, so the
    // sibling loop can tell it apart by address.
    const wxString& own = rule == DeviceRule::DevicePort ? devicePort : rule == DeviceRule::Device ? device : port;

    ConfigEdits edits;
    // Siblings are set to "0" whether the chosen rule turns on or off, so turning it off leaves
    // all three device-level rules off.
    const wxString now = toggleEdits(own, asker, edits);
    // At most one device-level rule of a device stays on.
    for (const wxString* sibling : {&devicePort, &device, &port})
        if (sibling != &own)
            edits.set(*sibling, "0");
    // The rule, its owner and its siblings are saved together before the
    // use is asked for.
    if (!application_.applyConfig(edits))
        return;
    // Uses the state carried in the payload, not a fresh mirror read.
    if (now == kOn && lacksInUse(p.state))
        scheduler_.useAfter(p.address, p.connectionId, autoUseDelay(), asker);
}

void AutoUseRules::postToggle(uint32_t address, uint16_t connectionId, int eventId, const Asker& asker)
{
    ThreadOwnedMutex::Locker lock(mirror_.mutex());
    const ConnectionState* record = mirror_.find(connectionId);
    // A non-null device implies a found record, so record->event is only dereferenced once the
    // record is known to exist.
    const DeviceEvent* d = record != nullptr ? record->findDevice(address, connectionId) : nullptr;
    if (d == nullptr || !record->event)
        return;
    ToggleAutoUsePayload p;
    // The serial comes from the device event, while name and interface come from the connection,
    // so the toggle builds the same qualifier as decideFreeDevice.
    p.serverSerial = d->serverSerial;
    p.serverName = record->event->serverName;
    p.serverInterfaceName = record->event->interfaceName;
    p.idProduct = d->idProduct;
    p.idVendor = d->idVendor;
    p.address = d->address;
    p.connectionId = connectionId;
    p.state = d->state;
    // The request carries the asker, so the toggle handler switches the rule as theirs.
    RuleRequest request(asker);
    request.toggle = p;
    eventbus::processPayload(eventId, request);
}

void AutoUseRules::requestHub(const wxString& serverName, const Asker& asker)
{
    ThreadOwnedMutex::Locker lock(mirror_.mutex());
    // Matches by exact server name and copies serial and interface so the hub key equals the one
    // the connection's devices use; device fields stay at their defaults.
    const ConnectionState* record = mirror_.findByServerName(serverName);
    if (record == nullptr)
        return;
    ToggleAutoUsePayload p;
    p.serverSerial = record->event->serverSerial;
    p.serverName = record->event->serverName;
    p.serverInterfaceName = record->event->interfaceName;
    RuleRequest request(asker);
    request.toggle = p;
    eventbus::processPayload(ID_TOGGLE_AUTO_USE_HUB, request);
}
