#include "link/ConnectionManager.h"

#include "core/Application.h"
#include "core/ConnectionEvent.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/HostPortPayload.h"
#include "core/HubText.h"
#include "core/LookupStateChangePayload.h"
#include "core/LookupStateControlEvent.h"
#include "link/Connection.h"
#include "link/Transport.h"

#include <wx/log.h>

#include <system_error>

namespace {

void postLookupControl(int command)
{
    LookupStateControlEvent control;
    control.command = command;
    eventbus::postPayload(ID_LOOKUP_STATE_CONTROL, control);
}

}  // namespace

const std::vector<EventBinding<ConnectionManager>>& ConnectionManager::bindings()
{
    static const std::vector<EventBinding<ConnectionManager>> table{
        {ID_SERVER_FOUND, &ConnectionManager::handleServerFound},
        {ID_REMOVE_MANUAL_HUB, &ConnectionManager::handleCloseHubConnections},
        {ID_CONNECTION_CHANGED, &ConnectionManager::handleConnectionChanged},
        {ID_STOP_CONNECTION_MANAGER, &ConnectionManager::handleStopConnectionManager},
        {ID_REFRESH_LOOKUPS, &ConnectionManager::handleRefreshLookups},
        {ID_CLOSE_ALL_CONNECTIONS, &ConnectionManager::handleCloseAllConnections},
        {ID_CONNECTION_MANAGER_STOPPED, &ConnectionManager::handleConnectionManagerStopped},
        {ID_SUSPEND_SERVER_FOUND, &ConnectionManager::handleSuspendServerFound},
        {ID_RESUME_SERVER_FOUND, &ConnectionManager::handleResumeServerFound},
    };
    return table;
}

ConnectionManager::ConnectionManager(Application* application, DriverHolder* driverHolder,
                                     const ServerLookupFactory& makeLookup)
    : driverHolder_(driverHolder), application_(application)
{
    const wxString caFile = application_->readConfigString("/General/SSLCAFile", "");
    if (!caFile.empty())
        wxLogMessage("Using SSL CA File %s", caFile);
    subscription_ = EventSubscription(*wxTheApp, this, bindings());
    if (makeLookup)
        lookup_ = makeLookup(application_);
    try {
        refreshThread_ = JoinableThread(&ConnectionManager::refreshThreadRoutine, this);
    } catch (const std::system_error& e) {
        wxLogError("ConnectionManager: %s; the lookups are not refreshed", wxString(e.what(), wxConvLibc));
    }
}

ConnectionManager::~ConnectionManager()
{
    {
        std::lock_guard<std::mutex> lock(stopWaitMutex_);
        stopFlag_ = true;
    }
    stopWait_.notify_all();
    if (stopThread_.joinable())
        stopThread_.join();
    if (refreshThread_.joinable())
        refreshThread_.join();
    subscription_.reset();
    if (lookup_)
        lookup_->unbindHandlers();
    lookup_.reset();
    // Only after the stop sequence is the map empty; a connection still here
    // ends its threads in its destructor, and a handle kept elsewhere refuses.
    for (auto& entry : connections_)
        entry.second.handle->close();
    connections_.clear();
}

// ---- look-ups by id ------------------------------------------------------------

bool ConnectionManager::sendMsgToConnection(uint16_t connectionId, MessagePtr& message)
{
    return sendMsgToConnection(connectionId, message, nullptr);
}

bool ConnectionManager::sendMsgToConnection(uint16_t connectionId, MessagePtr& message,
                                            const PrepareForServer& prepare)
{
    std::shared_ptr<ConnectionHandle> handle = connectionHandle(connectionId);
    // Outside the lock: the connection may compress the message here, which
    // must not hold up sends on other connections or look-ups.
    return handle && handle->send(message, prepare);
}

std::shared_ptr<ConnectionHandle> ConnectionManager::connectionHandle(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(connectionId);
    return it == connections_.end() ? nullptr : it->second.handle;
}

wxString ConnectionManager::getConnectionIPAsString(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(connectionId);
    return it == connections_.end() ? wxString() : it->second.connection->peerAddress();
}

wxString ConnectionManager::getSSLPeerInfoString(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(connectionId);
    return it == connections_.end() ? wxString() : it->second.connection->transport().getPeerCertificateInfo();
}

std::size_t ConnectionManager::connectionCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

uint16_t ConnectionManager::nextFreeId(uint16_t start, const std::function<bool(uint16_t)>& inUse)
{
    uint16_t id = start == 0 ? 1 : start;
    for (uint32_t tried = 0; tried < 65535; ++tried) {
        if (!inUse(id))
            return id;
        id = static_cast<uint16_t>(id + 1);
        if (id == 0)
            id = 1;
    }
    return 0;
}

// ---- found servers and closed connections ----------------------------------------

void ConnectionManager::handleServerFound(wxThreadEvent& event)
{
    LookupStateChangePayload found;
    if (!eventbus::takePayload(event, found))
        return;
    std::unique_ptr<Transport> transport = found.transport.take();
    if (!transport)
        return;
    // A server found once the stop has begun would be connected after the
    // close of all connections, and the stop would wait for it for ever.
    if (suspended_ || stopAsked_ || stopFlag_)
        return;

    // Only a server that dialled in comes connected.
    const bool connected = !transport->isClosed();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : connections_) {
        // A dial-in's transport names the address and source port it came
        // from, and its login the serial it claims: neither speaks for a
        // server this client connects to itself, which it therefore never
        // keeps out. The other way round the dial-in gives way.
        if (entry.second.dialledIn && !connected)
            continue;
        Connection& c = *entry.second.connection;
        // A server that dialled in is named by its address, as is one from
        // there until its login: a name every server there shares. Taken
        // for the same, a peer that never logs in would keep the address's
        // real server out; the listener bounds them per address instead.
        const bool sharedName = connected && !linkLoggedIn(c.state());
        if ((!sharedName && c.serverSerial() == found.host) ||
            (c.transport().port() == transport->port() && c.transport().host() == transport->host()))
            return;
    }
    if (connections_.size() >= kMaxConnections) {
        // Once per spell of refusals: a flood would otherwise fill the log.
        if (!fullLogged_)
            wxLogError("%u connections are open; server %s not connected", static_cast<unsigned>(kMaxConnections),
                       found.host);
        fullLogged_ = true;
        return;
    }
    fullLogged_ = false;
    const uint16_t id = nextFreeId(nextId_, [&](uint16_t candidate) { return connections_.count(candidate) != 0; });
    if (id == 0) {
        wxLogError("No connection id is free; server %s not connected", found.host);
        return;
    }
    auto connection = std::make_unique<Connection>(application_, driverHolder_, std::move(transport), id, found.host);
    if (connected)
        connection->startAccepted();
    else
        connection->startConnectThread();
    auto handle = std::make_shared<ConnectionHandle>(connection.get());
    connections_.emplace(id, Slot{std::move(connection), std::move(handle), connected});
    nextId_ = static_cast<uint16_t>(id + 1);
}

void ConnectionManager::handleConnectionChanged(wxThreadEvent& event)
{
    event.Skip();
    ConnectionEvent change;
    if (!eventbus::takePayload(event, change) || change.state != Connection::kStateClosed)
        return;
    Slot closed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = connections_.find(change.connectionId);
        // A state-8 event of an earlier connection with a reused id must not
        // remove the new one.
        if (it == connections_.end() || it->second.connection->state() != Connection::kStateClosed)
            return;
        closed = std::move(it->second);
        connections_.erase(it);
    }
    connectionRemoved_.notify_all();
    // New sends are refused; those under way, through the manager or a kept
    // handle, end before the connection is deleted.
    closed.handle->close();
    closed.connection.reset();
    // Its threads are free again.
    if (stopAsked_ && !stopThread_.joinable())
        startStopThread();
}

void ConnectionManager::handleCloseHubConnections(wxThreadEvent& event)
{
    event.Skip();
    HostPortPayload hub;
    if (!eventbus::takePayload(event, hub))
        return;
    // Manual transports carry the host in its normalized spelling.
    const wxString host = normalizeHubHost(hub.host);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : connections_) {
        // A server that dialled in from the hub's address and port is not
        // the hub's connection.
        Transport& t = entry.second.connection->transport();
        if (!entry.second.dialledIn && t.port() == hub.port && t.host() == host) {
            eventbus::postInt(ID_CLOSE_CONNECTION, entry.first);
            return;
        }
    }
}

void ConnectionManager::handleSuspendServerFound(wxThreadEvent& event)
{
    event.Skip();
    suspended_ = true;
}

void ConnectionManager::handleResumeServerFound(wxThreadEvent& event)
{
    event.Skip();
    suspended_ = false;
}

void ConnectionManager::handleCloseAllConnections(wxThreadEvent&)
{
    eventbus::postInt(ID_CLOSE_CONNECTION, -1);
}

// ---- refresh ------------------------------------------------------------------------

void ConnectionManager::refreshThreadRoutine()
{
    long period = application_->readConfigLong("/General/AutoRefreshLookupPeriod", kDefaultRefreshPeriodS);
    // A period of 0 or less would refresh without pause.
    if (period < 1)
        period = 1;
    for (;;) {
        std::unique_lock<std::mutex> lock(stopWaitMutex_);
        if (stopWait_.wait_for(lock, std::chrono::seconds(period), [&] { return stopFlag_.load(); }))
            return;
        lock.unlock();
        eventbus::post(ID_REFRESH_LOOKUPS);
    }
}

void ConnectionManager::handleRefreshLookups(wxThreadEvent&)
{
    if (stopAsked_ && !stopThread_.joinable())
        startStopThread();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : connections_)
            if (entry.second.connection->closeWaiting())
                eventbus::postInt(ID_CLOSE_CONNECTION, entry.first);
    }
    // Stopped lookups stay stopped.
    if (!stopAsked_)
        postLookupControl(LookupStateControlEvent::kCommandRefresh);
}

// ---- stop sequence ----------------------------------------------------------------------

void ConnectionManager::handleStopConnectionManager(wxThreadEvent&)
{
    if (stopAsked_)
        return;
    stopAsked_ = true;
    startStopThread();
}

void ConnectionManager::startStopThread()
{
    try {
        stopThread_ = JoinableThread(&ConnectionManager::stopThreadRoutine, this);
    } catch (const std::system_error& e) {
        // Tried again as connections end and at each refresh; meanwhile
        // everything that holds threads is asked to end.
        if (!stopRetryLogged_) {
            wxLogError("ConnectionManager: %s; the stop is tried again as connections end",
                       wxString(e.what(), wxConvLibc));
            postLookupControl(LookupStateControlEvent::kCommandStop);
            eventbus::postInt(ID_CLOSE_CONNECTION, -1);
        }
        stopRetryLogged_ = true;
    }
}

void ConnectionManager::stopThreadRoutine()
{
    {
        std::lock_guard<std::mutex> lock(stopWaitMutex_);
        stopFlag_ = true;
    }
    stopWait_.notify_all();
    if (refreshThread_.joinable())
        refreshThread_.join();
    postLookupControl(LookupStateControlEvent::kCommandStop);
    eventbus::postInt(ID_CLOSE_CONNECTION, -1);
    // Each connection leaves the map through handleConnectionChanged once
    // its close has ended all of its threads. A close that found no thread
    // to run on is asked for again, as the refresh no longer does.
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (connectionRemoved_.wait_for(lock, std::chrono::seconds(1), [this] { return connections_.empty(); }))
            break;
        lock.unlock();
        eventbus::postInt(ID_CLOSE_CONNECTION, -1);
    }
    eventbus::post(ID_CONNECTION_MANAGER_STOPPED);
}

void ConnectionManager::handleConnectionManagerStopped(wxThreadEvent&)
{
    subscription_.reset();
    if (lookup_)
        lookup_->unbindHandlers();
    lookup_.reset();
    eventbus::post(ID_APP_CLEANUP);
}
