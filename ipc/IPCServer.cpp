/*
 * Endpoint threads call processRequest, which posts the request text with a SyncClass to the main
 * thread and blocks until handleIPCRequest has run the dispatcher and filled in the reply. When
 * the dispatcher also hands back a ListenFor, the request keeps waiting, up to kResultWaitMs, for
 * a later event. handleDeviceRequestAnswered completes waiters by tag, and
 * handleListReverseClientsAck completes them by serial and connection. Waiters stay listed in
 * listenFors_, under mutex_, from registration until their request removes them. stop unbinds the
 * handlers and signals stopSource_, which wakes every wait registered with it.
 */
#include "ipc/IPCServer.h"

#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/IPCRequestPayload.h"
#include "ipc/IPCHost.h"
#include "core/ListReverseClientsAckPayload.h"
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
        {ID_IPC_REQUEST, &IPCServer::handleIPCRequest},
        {ID_LIST_REVERSE_CLIENTS_ACK, &IPCServer::handleListReverseClientsAck},
        {ID_DEVICE_REQUEST_ANSWERED, &IPCServer::handleDeviceRequestAnswered},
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
        // The stop time is kept for msSinceStop, which derived servers use to bound their grace
        // after the stop.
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

wxString IPCServer::processRequest(const wxString& request, const Asker& asker)
{
    if (stopSource_.stopRequested())
        return "FAILED";
    SyncClass sync(asker);
    IPCRequestPayload payload;
    payload.syncClass = &sync;
    payload.requestText = request;

    wxString answer;
    std::unique_ptr<ListenFor> waiter;
    {
        // The registration lets the stop wake sync.condition under sync.mutex, so the wait below
        // ends on the stop as well as on done.
        StopSource::Registration wake(stopSource_, sync.mutex, sync.condition);
        std::unique_lock<std::mutex> lock(sync.mutex);
        eventbus::postPayload(ID_IPC_REQUEST, payload);
        if (!stopSource_.wait(lock, sync.condition, [&] { return sync.done; }))
            return "FAILED";  // stopped: the dispatcher no longer runs
        answer = sync.reply;
        // The waiter moves to this thread and stays listed in listenFors_ until removeListenFor,
        // so a late answer still finds it while it lives.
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
    // For example, a request at time T waits for its result until T + 3000 ms at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kResultWaitMs);
    StopSource::Registration wake(stopSource_, waiter.mutex, waiter.condition);
    std::unique_lock<std::mutex> lock(waiter.mutex);
    if (!stopSource_.waitUntil(lock, waiter.condition, deadline, [&] { return waiter.done; })) {
        // On timeout or stop, the waiter's timeoutReply, "FAILED" unless the dispatcher set
        // another, replaces the first answer.
        answer = waiter.timeoutReply;
        return;
    }
    // A waiter ended by complete() carries no text, so the dispatcher's answer stands.
    if (waiter.hasText)
        answer = waiter.resultText;
}

void IPCServer::removeListenFor(ListenFor* waiter)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Once erased, no handler reaches the waiter, so the request may free it.
    listenFors_.erase(std::remove(listenFors_.begin(), listenFors_.end(), waiter), listenFors_.end());
}

std::unique_ptr<ListenFor> IPCServer::registerAnswerWaiter()
{
    auto waiter = std::make_unique<ListenFor>();
    std::lock_guard<std::mutex> lock(mutex_);
    // Tags start at 1 and grow with each registration, so 0 never names a waiter and the answer
    // handler ignores it.
    waiter->requestTag = ++lastRequestTag_;
    listenFors_.push_back(waiter.get());
    return waiter;
}

std::unique_ptr<ListenFor> IPCServer::registerSerialListenFor(const wxString& serverSerial, uint16_t connectionId)
{
    auto waiter = std::make_unique<ListenFor>();
    waiter->serverSerial = serverSerial;
    waiter->connectionId = connectionId;
    // hasText marks a serial waiter up front, so handleDeviceRequestAnswered never completes it.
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
    wxString reply = dispatcher.dispatch(payload.requestText, sync->asker, waiter);

    // The reply and waiter are stored under sync->mutex before done is set, so the request thread
    // sees both once its predicate turns true.
    std::lock_guard<std::mutex> lock(sync->mutex);
    sync->listenFor = std::move(waiter);
    sync->reply = reply;
    sync->done = true;
    sync->condition.notify_all();
}

void IPCServer::handleListReverseClientsAck(wxThreadEvent& event)
{
    // Skip lets other handlers of this event see the acknowledgement too.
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

// The device owner's answer to a use or a release, for the request whose
// tag it carries alone.
void IPCServer::handleDeviceRequestAnswered(wxThreadEvent& event)
{
    const long tag = eventbus::requestTag(event);
    if (tag == 0)
        return;
    wxString text = "FAILED";
    // Result 0 gives "OK", 2 gives kUseRefused, and any other value gives "FAILED"; for example, 1
    // gives "FAILED".
    if (event.GetInt() == 0)
        text = "OK";
    else if (event.GetInt() == 2)
        text = kUseRefused;
    std::lock_guard<std::mutex> lock(mutex_);
    for (ListenFor* waiter : listenFors_)
        if (!waiter->hasText && waiter->requestTag == tag)
            waiter->completeWith(text);
}
