/*
 * Keeps device passwords in the configuration list under kKey, each filed under a name made from
 * the connection's qualifier and the device address, and records which (connection, address) pairs
 * already had their saved password sent. A password given to forget with a text waits in the
 * mirror's pending list until savePendingAfterBind moves it into the saved list. noteUseAttempt
 * clears the sent mark so a new attempt may send the saved password once, and markSent sets it
 * again. Every name goes through deviceName, so a connection missing from the mirror or without a
 * qualifier gets no lookup and no save.
 */
#include "devices/DevicePasswords.h"

#include "core/Application.h"
#include "devices/AutoUseRules.h"
#include "devices/ConnectionMirror.h"
#include "devices/PresavedPasswords.h"

#include <wx/log.h>

DevicePasswords::DevicePasswords(Application& application, ConnectionMirror& mirror, AutoUseRules& rules)
    : application_(application), mirror_(mirror), rules_(rules)
{
}

wxString DevicePasswords::presavedPasswordFor(uint32_t address, uint16_t connectionId)
{
    wxString list;
    // A missing key reads as no password; the raw query keeps a "$" in a password as stored.
    if (!application_.queryConfigStringRaw(kKey, list))
        return wxString();
    const wxString name = deviceName(address, connectionId);
    wxString password;
    if (name.empty() || !PresavedPasswords::lookup(list, name, password))
        return wxString();
    return password;
}

wxString DevicePasswords::savedForThisAttempt(uint32_t address, uint16_t connectionId)
{
    // sent_ keys are (connectionId, address), so each attempt sends the saved password at most
    // once, until noteUseAttempt erases the mark.
    if (sent_.count({connectionId, address}) != 0)
        return wxString();
    return presavedPasswordFor(address, connectionId);
}

void DevicePasswords::markSent(uint32_t address, uint16_t connectionId)
{
    sent_.insert({connectionId, address});
}

void DevicePasswords::noteUseAttempt(uint32_t address, uint16_t connectionId)
{
    sent_.erase({connectionId, address});
}

void DevicePasswords::dropAttempts(uint16_t connectionId)
{
    // sent_ orders by connection id first, so this range covers every address of that connection:
    // for id 5 it spans (5,0) through (5,4294967295) and leaves (4,x) and (6,x) alone.
    sent_.erase(sent_.lower_bound({connectionId, 0}), sent_.upper_bound({connectionId, UINT32_MAX}));
}

void DevicePasswords::savePendingAfterBind(uint32_t address, uint16_t connectionId)
{
    // The bind succeeded, so this attempt is over whether or not a password waits.
    sent_.erase({connectionId, address});
    auto& pending = mirror_.pendingPasswords();
    auto it = pending.begin();
    while (it != pending.end() && (it->address != address || it->connectionId != connectionId))
        ++it;
    if (it == pending.end())
        return;
    // Copied out before the erase, which destroys the element `it` refers to.
    const wxString password = it->password;
    pending.erase(it);

    const wxString name = deviceName(address, connectionId);
    if (name.empty())
        return;
    // The pending entry is already gone here, so a password whose device has no name is dropped
    // unsaved.
    wxString list = readList();
    switch (PresavedPasswords::append(list, name, password)) {
    case PresavedPasswords::Saved::Added:
        application_.writeConfigString(kKey, list);
        break;
    case PresavedPasswords::Saved::AlreadyThere:
        break;
    case PresavedPasswords::Saved::HasComma:
        // Nothing is written, and the pending password is gone, so it is not tried again on a
        // later bind.
        wxLogWarning("The password for device %s was not saved: the saved-password list cannot hold a \",\" in a "
                     "device name or password",
                     name);
        break;
    }
}

void DevicePasswords::forget(uint32_t address, uint16_t connectionId, const wxString& text)
{
    auto& pending = mirror_.pendingPasswords();
    auto matches = [&](const ConnectionMirror::PendingPassword& p) {
        return p.address == address && p.connectionId == connectionId;
    };
    // A text replaces the device's pending password or adds one; the saved list stays untouched
    // until a bind succeeds. Clone gives the stored text its own buffer.
    if (!text.empty()) {
        for (auto& p : pending) {
            if (matches(p)) {
                p.password = text.Clone();
                return;
            }
        }
        pending.push_back({address, connectionId, text.Clone()});
        return;
    }
    // Address 0 on connection 0 means every device: the saved list is emptied and all pending
    // passwords dropped.
    if (address == 0 && connectionId == 0) {
        application_.writeConfigString(kKey, "");
        pending.clear();
        return;
    }
    // The pending password goes even when no name can be formed; only the saved pair needs the
    // name.
    pending.remove_if(matches);
    const wxString name = deviceName(address, connectionId);
    if (name.empty())
        return;
    wxString list = readList();
    if (PresavedPasswords::removeFirst(list, name))
        application_.writeConfigString(kKey, list);
}

wxString DevicePasswords::deviceName(uint32_t address, uint16_t connectionId)
{
    // The mirror stays locked while its record is read; the qualifier comes from the connection's
    // event.
    ThreadOwnedMutex::Locker lock(mirror_.mutex());
    const ConnectionState* record = mirror_.find(connectionId);
    if (record == nullptr || !record->event)
        return wxString();
    const wxString q = rules_.qualifierOf(*record->event);
    return q.empty() ? wxString() : PresavedPasswords::deviceName(q, address);
}

wxString DevicePasswords::readList()
{
    wxString list;
    application_.queryConfigStringRaw(kKey, list);
    return list;
}
