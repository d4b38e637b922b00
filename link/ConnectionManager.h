// link/: server links. Message buffer and framing, transports (TCP, TLS),
// connections, the connection manager, the protocol handler and the server
// message codecs. Uses core/; reaches the USB/IP driver (DriverSink) and the
// lookup services (ServerLookup) only through interfaces declared here.

#pragma once

#include "core/EventSubscription.h"
#include "core/JoinableThread.h"
#include "link/ConnectionHandle.h"
#include "link/DriverHolder.h"
#include "link/MessageHeader.h"
#include "link/ServerLookup.h"

#include <wx/event.h>
#include <wx/string.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

class Application;
class Connection;
class ClientDriver;

// The registry of server connections: takes every found server, drops
// duplicates, numbers and starts connections, deletes them once closed,
// refreshes the lookups periodically and runs the first half of shut-down.
class ConnectionManager : public wxEvtHandler {
public:
    static constexpr long kDefaultRefreshPeriodS = 30;
    // Each connection holds a socket and three or four threads. 256 lie far
    // above the servers of any one site yet keep a flood of found servers
    // well inside the default 1024 descriptors and a few thousand threads.
    static constexpr size_t kMaxConnections = 256;

    // Main thread: binds its handlers, makes the lookup services (none
    // without `makeLookup`), starts the refresh thread.
    ConnectionManager(Application* application, DriverHolder* driverHolder,
                      const ServerLookupFactory& makeLookup = nullptr);
    // Main thread, after the stop sequence.
    ~ConnectionManager() override;
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Any thread. True when the connection took the message; otherwise it
    // stays with the caller.
    bool sendMsgToConnection(uint16_t connectionId, MessagePtr& message);
    // The same, after `prepare` has adapted the message to the connection's
    // server version. The connection takes the message outside the
    // manager's lock.
    using PrepareForServer = ConnectionHandle::PrepareForServer;
    bool sendMsgToConnection(uint16_t connectionId, MessagePtr& message, const PrepareForServer& prepare);
    // Any thread: the connection's handle, for a sender that keeps it
    // instead of looking the connection up for every message; null when no
    // connection has the id.
    std::shared_ptr<ConnectionHandle> connectionHandle(uint16_t connectionId);
    // Any thread; "" when no connection has the id.
    wxString getConnectionIPAsString(uint16_t connectionId);
    wxString getSSLPeerInfoString(uint16_t connectionId);
    std::size_t connectionCount();

    // The next free id from `start` (0 is never given); 0 when all are taken.
    static uint16_t nextFreeId(uint16_t start, const std::function<bool(uint16_t)>& inUse);

private:
    static const std::vector<EventBinding<ConnectionManager>>& bindings();

    void refreshThreadRoutine();
    void stopThreadRoutine();
    // Main thread, once the stop was asked for.
    void startStopThread();

    void handleServerFound(wxThreadEvent& event);
    void handleCloseHubConnections(wxThreadEvent& event);
    void handleConnectionChanged(wxThreadEvent& event);
    void handleStopConnectionManager(wxThreadEvent& event);
    void handleRefreshLookups(wxThreadEvent& event);
    void handleCloseAllConnections(wxThreadEvent& event);
    void handleConnectionManagerStopped(wxThreadEvent& event);
    void handleSuspendServerFound(wxThreadEvent& event);
    void handleResumeServerFound(wxThreadEvent& event);

    JoinableThread refreshThread_;
    JoinableThread stopThread_;
    std::mutex mutex_;  // guards connections_ and nextId_
    // Notified once a connection has left connections_: the stop waits
    // until none is left.
    std::condition_variable connectionRemoved_;
    std::unique_ptr<ServerLookup> lookup_;
    std::atomic<bool> stopFlag_{false};
    std::mutex stopWaitMutex_;
    std::condition_variable stopWait_;
    bool suspended_ = false;  // main thread only
    bool stopAsked_ = false;  // main thread only
    bool stopRetryLogged_ = false;  // main thread only
    bool fullLogged_ = false;  // main thread only: the refusal at kMaxConnections was logged
    DriverHolder* driverHolder_;
    Application* application_;
    struct Slot {
        std::unique_ptr<Connection> connection;
        // Every send goes through it; closed before the connection is deleted.
        std::shared_ptr<ConnectionHandle> handle;
        // The server connected to this client, not the other way round.
        bool dialledIn = false;
    };
    std::unordered_map<uint16_t, Slot> connections_;
    uint16_t nextId_ = 1;
    EventSubscription subscription_;
};
