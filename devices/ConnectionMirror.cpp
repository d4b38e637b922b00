/*
 * Keeps the per-connection records and three side lists in step with the connection and device
 * events. connectionChanged creates or refreshes a record while the link is alive, and otherwise
 * deletes it and purges the lists. deviceChanged keeps the record's device list current and, when
 * a shared device is reported free with no rule covering it, hands back the use-when-free entries
 * waiting on it. Every look-up by name goes through named(), which prefers connections this client
 * made over ones that dialled in. The changing calls lock mutex_ themselves, while the look-ups
 * rely on the caller holding it.
 */
#include "devices/ConnectionMirror.h"

#include "core/HubText.h"
#include "core/StateBits.h"

#include <wx/log.h>

void ConnectionMirror::connectionChanged(const ConnectionEvent& snapshot)
{
    ThreadOwnedMutex::Locker lock(mutex_);
    const uint16_t id = snapshot.connectionId;
    auto it = states_.find(id);
    // A link that is not alive (closed) keeps no record.
    if (linkAlive(snapshot.state)) {
        // A new record starts with no devices and no port names.
        if (it == states_.end())
            it = states_.emplace(id, std::make_unique<ConnectionState>()).first;
        // Devices and port names survive a refresh; only the snapshot changes.
        it->second->event = std::make_unique<ConnectionEvent>(snapshot);
        return;
    }
    if (it != states_.end())
        states_.erase(it);
    // Purging runs even when no record existed, so entries queued for an id that never had a live
    // record are dropped too.
    purge(id);
}

std::vector<ConnectionMirror::UseWhenFree> ConnectionMirror::deviceChanged(const DeviceEvent& device, const FreeDeviceDecision& decide)
{
    ThreadOwnedMutex::Locker lock(mutex_);
    ConnectionState* record = find(device.connectionId);
    if (record == nullptr)
        return {};

    // A report for a listed device replaces it in place, keeping its position in the list, unless
    // its state is 0.
    if (DeviceEvent* listed = record->findDevice(device.address, device.connectionId)) {
        if (device.state != 0) {
            *listed = device;
        } else {
            record->removeDevice(device.address);
            // The port name goes with the device, so a device that reappears at the same address
            // starts without one.
            record->comPortNames.erase(device.address);
        }
    } else {
        // Removing a device that was never listed changes nothing.
        if (device.state == 0)
            return {};
        if (!record->addDevice(device)) {
            // Once per connection: a server that floods reports would
            // otherwise flood the log as well.
            if (!record->deviceLimitLogged) {
                record->deviceLimitLogged = true;
                wxLogWarning("Connection %u reports more than %u devices; device %u and further ones are dropped",
                             static_cast<unsigned>(device.connectionId),
                             static_cast<unsigned>(ConnectionState::kMaxDevices), device.address);
            }
            return {};
        }
    }

    // From here on only shared devices matter. An in-use report takes the use-when-free entries
    // for the device and discards them, so none of them is returned.
    if (!deviceHas(device.state, DeviceStateBit::Shared))
        return {};
    if (deviceHas(device.state, DeviceStateBit::InUse)) {
        takeUseWhenFree(device.address, device.connectionId);
        return {};
    }
    // A shared device reported free loses its recorded port name.
    record->comPortNames.erase(device.address);
    // When a rule takes the device (decide returns true), its waiting entries stay queued. With no
    // decide function, or one that returns false, every entry for this device is taken and
    // returned in queue order.
    if (decide && decide(device, *record->event))
        return {};
    return takeUseWhenFree(device.address, device.connectionId);
}

bool ConnectionMirror::setComPortName(uint16_t connectionId, uint32_t address, const wxString& name)
{
    ThreadOwnedMutex::Locker lock(mutex_);
    ConnectionState* record = find(connectionId);
    if (record == nullptr)
        return false;
    // Overwrites any earlier name for the address; Clone gives the record a copy that shares no
    // buffer with the caller's string.
    record->comPortNames[address] = name.Clone();
    return true;
}

ConnectionState* ConnectionMirror::find(uint16_t connectionId)
{
    auto it = states_.find(connectionId);
    return it == states_.end() ? nullptr : it->second.get();
}

DeviceEvent* ConnectionMirror::findDevice(uint16_t connectionId, uint32_t address)
{
    ConnectionState* record = find(connectionId);
    // The record's look-up also checks the connection id stored in the device.
    return record == nullptr ? nullptr : record->findDevice(address, connectionId);
}

ConnectionState* ConnectionMirror::findByServerName(const wxString& serverName)
{
    return firstNamed([&](const ConnectionEvent& c) { return c.serverName == serverName; });
}

ConnectionState* ConnectionMirror::findByHostName(const wxString& hostName)
{
    // An empty host name matches nothing, not even connections whose snapshot has none.
    if (hostName.empty())
        return nullptr;
    return firstNamed([&](const ConnectionEvent& c) { return c.hostname == hostName; });
}

ConnectionState* ConnectionMirror::findBySerial(const wxString& serial)
{
    return firstNamed([&](const ConnectionEvent& c) { return c.serverSerial == serial; });
}

ConnectionState* ConnectionMirror::findByHostPort(const wxString& host, int32_t port,
                                                  const std::function<wxString(uint16_t connectionId)>& peerAddress)
{
    return firstNamed([&](const ConnectionEvent& c) {
        if (c.port != port)
            return false;
        // Without a host name, the transport's host is compared instead and peerAddress is not
        // consulted.
        if (c.hostname.empty())
            return wxString(c.host) == host;
        // peerAddress is called only when the host name differs, at most once per candidate on the
        // right port.
        return c.hostname == host || peerAddress(c.connectionId) == host;
    });
}

std::vector<ConnectionState*> ConnectionMirror::findByHubText(const wxString& hubText)
{
    return named([&](const ConnectionEvent& c) { return hubTextNames(hubText, c.host, c.port); });
}

std::vector<ConnectionState*> ConnectionMirror::named(const Names& names)
{
    std::vector<ConnectionState*> made;
    std::vector<ConnectionState*> dialledIn;
    for (auto& entry : states_) {
        const ConnectionEvent* c = entry.second->event.get();
        // Records without a snapshot never match.
        if (c != nullptr && names(*c))
            (c->dialledIn ? dialledIn : made).push_back(entry.second.get());
    }
    // Example: if ids 3 (dialled in) and 5 (made here) both match, only 5 is returned; had only 3
    // matched, 3 would be.
    return made.empty() ? dialledIn : made;
}

ConnectionState* ConnectionMirror::firstNamed(const Names& names)
{
    const std::vector<ConnectionState*> found = named(names);
    // The lowest-id match of the preferred group.
    return found.empty() ? nullptr : found.front();
}

bool ConnectionMirror::connectionIdByHostName(const wxString& hostName, uint16_t& connectionId)
{
    ThreadOwnedMutex::Locker lock(mutex_);
    const ConnectionState* record = findByHostName(hostName);
    if (record == nullptr)
        return false;
    // named() only yields records with a snapshot, so event is set here.
    connectionId = record->event->connectionId;
    return true;
}

void ConnectionMirror::queueUseWhenFree(uint32_t address, uint16_t connectionId, const Asker& asker,
                                        const std::vector<long>& answerTags)
{
    // Once each per asker: a server that says "wait" again adds nothing.
    for (UseWhenFree& e : useWhenFree_)
        if (e.address == address && e.connectionId == connectionId && e.asker == asker) {
            // A repeated wait appends its answer tags to the existing entry, keeping one entry per
            // address, connection and asker.
            e.answerTags.insert(e.answerTags.end(), answerTags.begin(), answerTags.end());
            return;
        }
    useWhenFree_.push_back(UseWhenFree{address, connectionId, asker, answerTags});
}

void ConnectionMirror::purge(uint16_t connectionId)
{
    // Each of the three lists loses every entry of this connection id.
    useWhenFree_.remove_if([connectionId](const UseWhenFree& e) { return e.connectionId == connectionId; });
    kickedOff_.remove_if([connectionId](const QualifiedAddressPayload& e) { return e.connectionId == connectionId; });
    pendingPasswords_.remove_if([connectionId](const PendingPassword& e) { return e.connectionId == connectionId; });
}

std::vector<ConnectionMirror::UseWhenFree> ConnectionMirror::takeUseWhenFree(uint32_t address, uint16_t connectionId)
{
    std::vector<UseWhenFree> taken;
    // Entries come out in the order they were queued.
    for (auto it = useWhenFree_.begin(); it != useWhenFree_.end();) {
        if (it->address == address && it->connectionId == connectionId) {
            taken.push_back(std::move(*it));
            it = useWhenFree_.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}
