#pragma once

#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/Asker.h"
#include "core/QualifiedAddressPayload.h"
#include "devices/ConnectionState.h"
#include "devices/ThreadOwnedMutex.h"

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <vector>

// The application's record of every live server connection and the devices
// its server reports, rebuilt from the connection and device events after
// every start. Main thread; every user holds mutex() while it uses what it
// found, and keeps no pointer into the mirror after releasing it. The
// operations that change the mirror take the mutex themselves (a caller that
// already holds it keeps holding it).
class ConnectionMirror {
public:
    struct PendingPassword {
        uint32_t address = 0;
        uint16_t connectionId = 0;
        wxString password;
    };
    // A use the server said to wait for, who asked for it and the control
    // requests its answer goes to.
    struct UseWhenFree {
        uint32_t address;
        uint16_t connectionId;
        Asker asker;
        std::vector<long> answerTags;
    };
    // Records in ascending connection id, so walks are stable.
    using StateMap = std::map<uint16_t, std::unique_ptr<ConnectionState>>;
    // Decides on automatic use of a device reported free; true when a rule
    // covered it. Runs with the mutex held.
    using FreeDeviceDecision = std::function<bool(const DeviceEvent& device, const ConnectionEvent& connection)>;

    ConnectionMirror() = default;
    ConnectionMirror(const ConnectionMirror&) = delete;
    ConnectionMirror& operator=(const ConnectionMirror&) = delete;

    ThreadOwnedMutex& mutex() { return mutex_; }

    // A new snapshot: makes or refreshes the record while the connection is
    // connecting, connected or logged in (state bits 1 or 4); otherwise
    // deletes it and purges the connection's entries from the three lists.
    void connectionChanged(const ConnectionEvent& snapshot);
    // A device report of a recorded connection: added in front, replaced in
    // place, or removed (state 0). When the device was reported free, no
    // rule covered it, the use-when-free entries taken for it: the caller
    // then asks for the device to be used for each, in order.
    std::vector<UseWhenFree> deviceChanged(const DeviceEvent& device, const FreeDeviceDecision& decide);
    // Records the serial-port name of a device; false when its connection is not recorded.
    bool setComPortName(uint16_t connectionId, uint32_t address, const wxString& name);

    // Look-ups; the caller holds mutex(). Null when nothing matches.
    ConnectionState* find(uint16_t connectionId);
    DeviceEvent* findDevice(uint16_t connectionId, uint32_t address);
    // The look-ups by a name below resolve through named(): a name that a
    // server which dialled in claims as well is not its to take.
    // The record whose snapshot has exactly this server name.
    ConnectionState* findByServerName(const wxString& serverName);
    // The record whose snapshot has exactly this host name; never one
    // without a host name, since such a connection's devices are named by
    // number.
    ConnectionState* findByHostName(const wxString& hostName);
    // The record whose snapshot has exactly this server serial.
    ConnectionState* findBySerial(const wxString& serial);
    // The record of the server at this port that goes by this host name,
    // or by this peer address (peerAddress of its id); one without a host
    // name by its transport's host.
    ConnectionState* findByHostPort(const wxString& host, int32_t port,
                                    const std::function<wxString(uint16_t connectionId)>& peerAddress);
    // The records of the connections a hub text of a control request names
    // (hubTextNames); a text without a port may name several.
    std::vector<ConnectionState*> findByHubText(const wxString& hubText);
    const StateMap& states() const { return states_; }

    // Takes the mutex itself.
    bool connectionIdByHostName(const wxString& hostName, uint16_t& connectionId);

    // Per-connection lists, purged with their connection; main thread.
    void queueUseWhenFree(uint32_t address, uint16_t connectionId, const Asker& asker,
                          const std::vector<long>& answerTags);
    std::list<UseWhenFree>& useWhenFreeDevices() { return useWhenFree_; }
    std::list<QualifiedAddressPayload>& kickedOffDevices() { return kickedOff_; }
    std::list<PendingPassword>& pendingPasswords() { return pendingPasswords_; }

private:
    // Whether a connection's snapshot answers to a name.
    using Names = std::function<bool(const ConnectionEvent& connection)>;
    // Every look-up by a name goes through here. A server that dialled in
    // chose its names and its address itself, so of the connections a name
    // matches, those this client made (a listed hub, a server found by
    // lookup) are the ones it names; the dial-ins only when no such one
    // matches. In connection id order within each.
    std::vector<ConnectionState*> named(const Names& names);
    ConnectionState* firstNamed(const Names& names);

    void purge(uint16_t connectionId);
    std::vector<UseWhenFree> takeUseWhenFree(uint32_t address, uint16_t connectionId);

    ThreadOwnedMutex mutex_;
    StateMap states_;
    std::list<UseWhenFree> useWhenFree_;
    std::list<QualifiedAddressPayload> kickedOff_;
    std::list<PendingPassword> pendingPasswords_;
};
