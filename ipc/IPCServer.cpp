#include "ipc/IPCServer.h"

#include "core/DeviceEvent.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/IPCRequestPayload.h"
#include "core/StateBits.h"
#include "devices/ThreadOwnedMutex.h"
#include "devices/ConnectionMirror.h"
#include "devices/ConnectionState.h"
#include "ipc/IPCHost.h"
#include "core/ListReverseClientsAckPayload.h"
#include "core/QualifiedAddressPayload.h"
#include "ipc/IPCRequestDispatcher.h"
#include "ipc/ListenFor.h"
#include "ipc/SyncClass.h"

#include <wx/app.h>
#include <wx/time.h>

#include <algorithm>
#include <chrono>
#include <optional>

const char* const IPCServer::kUseRefused = "ERROR: Device already in use by this client or awaiting an answer";

const std::vector<EventBinding<IPCServer>>& IPCServer::bindings()
{
    static const std::vector<EventBinding<IPCServer>> table = {
        {ID_DEVICE_CHANGED, &IPCServer::handleIPCDeviceChanged},
        {ID_IPC_REQUEST, &IPCServer::handleIPCRequest},
        {ID_LIST_REVERSE_CLIENTS_ACK, &IPCServer::handleListReverseClientsAck},
        {ID_USE_REFUSED, &IPCServer::handleUseRefused},
        {ID_DEVICE_ATTACHED, &IPCServer::handleDeviceAttached},
        {ID_DEVICE_NOT_ATTACHED, &IPCServer::handleDeviceNotAttached},
    };
    return table;
}

IPCServer::IPCServer(IPCHost* host, bool isDaemon) : isDaemon_(isDaemon), host_(host)
{
    if (wxTheApp != nullptr)
        subscription_ = EventSubscription(*wxTheApp, this, bindings());
}

IPCServer::~IPCServer() = default;

void IPCServer::stop()
{
    subscription_.reset();
    // After the unbinding no queued request reaches the dispatcher, so a
    // request thread may give up its rendezvous once the stop wakes it.
    if (!stopSource_.stopRequested()) {
        stopAtMs_.store(wxGetLocalTimeMillis().GetValue());
        stopSource_.requestStop();
    }
}

long IPCServer::msSinceStop() const
{
    if (!stopSource_.stopRequested())
        return -1;
    return static_cast<long>(wxGetLocalTimeMillis().GetValue() - stopAtMs_.load());
}

wxString IPCServer::processRequest(const wxString& request, bool privileged)
{
    if (stopSource_.stopRequested())
        return "FAILED";
    SyncClass sync;
    sync.privileged = privileged;
    IPCRequestPayload payload;
    payload.syncClass = &sync;
    payload.requestText = request;

    wxString answer;
    std::unique_ptr<ListenFor> waiter;
    {
        StopSource::Registration wake(stopSource_, sync.mutex, sync.condition);
        std::unique_lock<std::mutex> lock(sync.mutex);
        eventbus::postPayload(ID_IPC_REQUEST, payload);
        if (!stopSource_.wait(lock, sync.condition, [&] { return sync.done; }))
            return "FAILED";  // stopped: the dispatcher no longer runs
        answer = sync.reply;
        waiter = std::move(sync.listenFor);
    }
    if (waiter) {
        waitForResult(*waiter, answer);
        removeListenFor(waiter.get());
    }
    return answer;
}

void IPCServer::waitForResult(ListenFor& waiter, wxString& answer)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kResultWaitMs);
    StopSource::Registration wake(stopSource_, waiter.mutex, waiter.condition);
    std::unique_lock<std::mutex> lock(waiter.mutex);
    if (!stopSource_.waitUntil(lock, waiter.condition, deadline, [&] { return waiter.done; })) {
        answer = waiter.timeoutReply;
        return;
    }
    if (waiter.hasText)
        answer = waiter.resultText;
}

void IPCServer::removeListenFor(ListenFor* waiter)
{
    std::lock_guard<std::mutex> lock(mutex_);
    listenFors_.erase(std::remove(listenFors_.begin(), listenFors_.end(), waiter), listenFors_.end());
}

// A waiter starts from the device's state as it stands: a device that is
// already as asked (attached here, or free) sends no event that would end
// the wait.
std::unique_ptr<ListenFor> IPCServer::registerListenFor(uint32_t address, uint16_t connectionId, ListenFor::Mode mode)
{
    auto waiter = std::make_unique<ListenFor>();
    waiter->address = address;
    waiter->connectionId = connectionId;
    waiter->mode = mode;
    std::optional<DeviceEvent> device;
    bool attached = false;
    if (host_ != nullptr) {
        ThreadOwnedMutex::Locker lock(host_->connectionMirror().mutex());
        ConnectionState* record = host_->connectionMirror().find(connectionId);
        if (const DeviceEvent* found = record == nullptr ? nullptr : record->findDevice(address, connectionId))
            device = *found;
    }
    if (host_ != nullptr && mode == ListenFor::Mode::InUseByThisClient)
        attached = host_->deviceAttached(address, connectionId);
    std::lock_guard<std::mutex> lock(mutex_);
    if (device)
        noteDevice(*waiter, *device);
    if (attached)
        waiter->noteAttached();
    waiter->requestTag = ++lastRequestTag_;
    listenFors_.push_back(waiter.get());
    return waiter;
}

std::unique_ptr<ListenFor> IPCServer::registerSerialListenFor(const wxString& serverSerial, uint16_t connectionId)
{
    auto waiter = std::make_unique<ListenFor>();
    waiter->serverSerial = serverSerial;
    waiter->connectionId = connectionId;
    waiter->hasText = true;
    std::lock_guard<std::mutex> lock(mutex_);
    listenFors_.push_back(waiter.get());
    return waiter;
}

void IPCServer::handleIPCRequest(wxThreadEvent& event)
{
    IPCRequestPayload payload;
    if (!eventbus::takePayload(event, payload) || payload.syncClass == nullptr)
        return;
    SyncClass* sync = payload.syncClass;
    IPCRequestDispatcher dispatcher(*host_, *this);
    std::unique_ptr<ListenFor> waiter;
    wxString reply = dispatcher.dispatch(payload.requestText, sync->privileged, waiter);

    std::lock_guard<std::mutex> lock(sync->mutex);
    sync->listenFor = std::move(waiter);
    sync->reply = reply;
    sync->done = true;
    sync->condition.notify_all();
}

void IPCServer::handleIPCDeviceChanged(wxThreadEvent& event)
{
    event.Skip();
    DeviceEvent device;
    if (!eventbus::takePayload(event, device))
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (ListenFor* waiter : listenFors_)
        if (!waiter->hasText && waiter->address == device.address && waiter->connectionId == device.connectionId)
            noteDevice(*waiter, device);
}

void IPCServer::noteDevice(ListenFor& waiter, const DeviceEvent& device)
{
    const bool inUse = deviceHas(device.state, DeviceStateBit::InUse);
    const bool byThisClient = device.connectionUUID == device.boundConnectionUUID;
    if (!inUse && waiter.mode == ListenFor::Mode::NotInUse)
        waiter.complete();
    else if (inUse && byThisClient && waiter.mode == ListenFor::Mode::InUseByThisClient)
        waiter.noteInUseByThisClient();
}

void IPCServer::handleListReverseClientsAck(wxThreadEvent& event)
{
    event.Skip();
    ListReverseClientsAckPayload ack;
    if (!eventbus::takePayload(event, ack))
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (ListenFor* waiter : listenFors_) {
        // Device waiters have no serial; an answer without one is not theirs.
        // Another connection that claims the serial is not the one asked.
        if (!waiter->hasText || waiter->serverSerial != ack.serverSerial || waiter->connectionId != ack.connectionId)
            continue;
        waiter->completeWith(ack.clients);
    }
}

template <class F>
void IPCServer::forEachUseWaiter(wxThreadEvent& event, F f)
{
    event.Skip();
    QualifiedAddressPayload device;
    if (!eventbus::takePayload(event, device))
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (ListenFor* waiter : listenFors_)
        if (!waiter->hasText && waiter->mode == ListenFor::Mode::InUseByThisClient &&
            waiter->address == device.address && waiter->connectionId == device.connectionId)
            f(*waiter);
}

// Only the request whose password was not sent: another request for the
// device (a use awaiting the bind that made the refusal) waits on for its own
// result.
void IPCServer::handleUseRefused(wxThreadEvent& event)
{
    const long tag = eventbus::requestTag(event);
    forEachUseWaiter(event, [tag](ListenFor& waiter) {
        if (tag != 0 && waiter.requestTag == tag)
            waiter.completeWith(kUseRefused);
    });
}

void IPCServer::handleDeviceAttached(wxThreadEvent& event)
{
    forEachUseWaiter(event, [](ListenFor& waiter) { waiter.noteAttached(); });
}

// The server bound the device, but it is not usable here: the request fails
// now rather than when its wait ends.
void IPCServer::handleDeviceNotAttached(wxThreadEvent& event)
{
    forEachUseWaiter(event, [](ListenFor& waiter) { waiter.completeWith(waiter.timeoutReply); });
}
