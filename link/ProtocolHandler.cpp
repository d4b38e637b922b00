/*
 * Links one server connection with the rest of the program, in two directions. Messages from the
 * server arrive through takeMsg or queueMsg and go into a queue capped by byte count. Its own
 * thread drains that queue and dispatches each message by its type byte through handlerTable_,
 * either handing it to the driver or decoding it into an event posted on the event bus. In the
 * other direction, app events listed in bindings() reach the request handlers, which check that an
 * event names this connection or its server and then enqueue an encoded request on the connection.
 * ledger_ matches bind and unbind answers to requests this client made. start() launches the
 * thread, and stop() (also run by the destructor) drains the queue and joins it.
 */
#include "link/ProtocolHandler.h"

#include "core/AddressConnIdStringPayload.h"
#include "core/BindAckEvent.h"
#include "core/DeviceEvent.h"
#include "core/EncryptedRequest.h"
#include "core/DeviceOrder.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/GetTimeInUseAckPayload.h"
#include "core/IgnoreDevicePayload.h"
#include "core/LanguageText.h"
#include "core/ListReverseClientsAckPayload.h"
#include "core/MessageBoxEvent.h"
#include "core/PortPowerControlPayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RemoteExecResponse.h"
#include "core/RenameServerByHostnamePortEvent.h"
#include "core/RenameServerPayload.h"
#include "core/ReversePayload.h"
#include "core/ServerConfigChangedEvent.h"
#include "core/SetDeviceNicknamePayload.h"
#include "core/StartServerAdminPayload.h"
#include "core/StringPayload.h"
#include "core/ToggleLumenoPayload.h"
#include "core/UnbindAckEvent.h"
#include "link/Connection.h"
#include "link/MessageTypes.h"
#include "link/RequestCodec.h"
#include "link/ServerMessageCodec.h"
#include "link/Transport.h"

#include <wx/log.h>

#include <pthread.h>

#include <memory>
#include <new>
#include <optional>

namespace {

// USB interface class code for mass storage, compared against a device's first interface class
// when deciding which addresses to track for the UASP rule.
constexpr uint8_t kMassStorageClass = 8;
// Caps massStorageAddresses_ so that a server announcing endless devices cannot grow the set
// without bound.
constexpr size_t kMaxMassStorageDevices = 4096;

// Whether a request event this connection takes goes on to other handlers.
enum class Taken { PassOn, Keep };

// Sends the request `build` makes of the event's payload when `forUs` finds
// the payload meant for this connection. Events for others always go on.
template <class Payload, class ForUs, class Build>
void sendRequest(Connection& connection, wxThreadEvent& event, Taken taken, ForUs forUs, Build build)
{
    // Default-constructed so that takePayload can fill it; if taking fails, the event counts as
    // not ours and is passed on.
    Payload payload;
    const bool ours = eventbus::takePayload(event, payload) && forUs(payload);
    // With Taken::Keep, an event this connection takes stops here; with PassOn, or when the event
    // is not ours, later handlers still see it.
    if (!ours || taken == Taken::PassOn)
        event.Skip();
    // The request is built only after the match, so events for other connections cost nothing but
    // the payload copy.
    if (ours)
        connection.enqueueMsg(build(payload));
}

// For payloads that name the connection by its id.
template <class Payload, class Build>
void sendForConnection(Connection& connection, wxThreadEvent& event, Taken taken, Build build)
{
    // Matches on connection id, so at most the one handler whose connection carries that id sends
    // the request.
    sendRequest<Payload>(
        connection, event, taken, [&](const Payload& p) { return p.connectionId == connection.connectionId(); }, build);
}

// For payloads that name the server by its serial.
template <class Payload, class Build>
void sendForServer(Connection& connection, wxThreadEvent& event, Build build)
{
    // Always passes the event on, so every connection whose server serial matches sends its own
    // copy of the request.
    sendRequest<Payload>(
        connection, event, Taken::PassOn, [&](const Payload& p) { return p.serverSerial == connection.serverSerial(); },
        build);
}

}  // namespace

// The table is built once, on the first call, as a function-local static, and is shared by every
// handler. The constructor subscribes each listed event id to its member function.
const std::vector<EventBinding<ProtocolHandler>>& ProtocolHandler::bindings()
{
    static const std::vector<EventBinding<ProtocolHandler>> table{
        {ID_PERFORM_USE_DEVICE, &ProtocolHandler::handlePerformUseDevice},
        {ID_PERFORM_STOP_USING_DEVICE, &ProtocolHandler::handlePerformStopUsingDevice},
        {ID_RENAME_SERVER, &ProtocolHandler::handleRenameServer},
        {ID_RENAME_SERVER_BY_HOST_PORT, &ProtocolHandler::handleRenameServerByHostPort},
        {ID_SEND_DEVICE_NICKNAME, &ProtocolHandler::handleSendDeviceNickname},
        {ID_SEND_CUSTOM_EVENT_TO_SERVER, &ProtocolHandler::handleSendCustomEventToServer},
        {ID_SET_PORT_POWER, &ProtocolHandler::handleSetPortPower},
        {ID_START_SERVER_ADMIN, &ProtocolHandler::handleStartServerAdmin},
        {ID_SEND_ENCRYPTED_REQUEST, &ProtocolHandler::handleSendEncryptedRequest},
        {ID_SEND_ENCRYPTED_REQUEST_ALT, &ProtocolHandler::handleSendEncryptedRequestAlt},
        {ID_SEND_IGNORE_DEVICE, &ProtocolHandler::handleSendIgnoreDevice},
        {ID_ADD_REVERSE_CLIENT, &ProtocolHandler::handleAddReverseClient},
        {ID_REMOVE_REVERSE_CLIENT, &ProtocolHandler::handleRemoveReverseClient},
        {ID_SEND_DEVICE_TEXT, &ProtocolHandler::handleSendDeviceText},
        {ID_LIST_REVERSE_CLIENTS, &ProtocolHandler::handleListReverseClients},
        {ID_SEND_DEVICE_QUERY, &ProtocolHandler::handleSendDeviceQuery},
        {ID_GET_TIME_IN_USE, &ProtocolHandler::handleGetTimeInUse},
        {ID_SEND_DEVICE_PASSWORD, &ProtocolHandler::handleSendDevicePassword},
        {ID_TOGGLE_LUMENO, &ProtocolHandler::handleToggleLumeno},
        {ID_DEVICE_CHANGED, &ProtocolHandler::handleProtocolDeviceChanged},
        {ID_CLAIM_PORT, &ProtocolHandler::handleClaimPort},
        {ID_RELEASE_PORT, &ProtocolHandler::handleReleasePort},
    };
    return table;
}

// Fills handlerTable_, which handle() and takeMsg index by message type byte. A type with no
// handler is logged and dropped by handle(). The subscription is made last, so app events start
// reaching this object only once the dispatch table is filled.
ProtocolHandler::ProtocolHandler(Connection* connection, DriverHolder* driverHolder)
    : driverHolder_(driverHolder), connection_(connection)
{
    handlerTable_[MSG_UNBIND_ACK] = &ProtocolHandler::handleServerUnbindAck;
    handlerTable_[MSG_CONTROL_TRANSFER_ACK] = &ProtocolHandler::handleCtrlTransferAck;
    handlerTable_[MSG_DEVICE_CHANGED] = &ProtocolHandler::handleDeviceChangedMsg;
    handlerTable_[MSG_SERVER_MESSAGE_KEY] = &ProtocolHandler::handleServerCoalescableMessage;
    handlerTable_[MSG_BIND_ACK] = &ProtocolHandler::handleServerBindAck;
    handlerTable_[MSG_SERVER_CONFIG_CHANGED] = &ProtocolHandler::handleServerConfigChangedMsg;
    handlerTable_[MSG_SERVER_MESSAGE] = &ProtocolHandler::handleServerMessage;
    handlerTable_[MSG_SET_PORT_POWER_ACK] = &ProtocolHandler::handlePowerPortAck;
    handlerTable_[MSG_START_SERVER_ADMIN_ACK] = &ProtocolHandler::handleStartServerAdminAck;
    handlerTable_[MSG_REMOTE_EXEC_RESPONSE] = &ProtocolHandler::handleRemoteExecResponse;
    handlerTable_[MSG_LIST_REVERSE_CLIENTS_ACK] = &ProtocolHandler::handleListReverseClientsAckMsg;
    handlerTable_[MSG_USE_DEVICE_REQUEST] = &ProtocolHandler::handleUseDeviceMsg;
    handlerTable_[MSG_ISO_TRANSFER_COMPACT_ACK] = &ProtocolHandler::handleIsoTransferAck;
    handlerTable_[MSG_SERVER_TEXT] = &ProtocolHandler::handleServerTextMsg;
    handlerTable_[MSG_TIME_IN_USE_ACK] = &ProtocolHandler::handleTimeInUseAck;
    // These driver answers all go to forwardMsgToDriver. That also makes them eligible for the
    // inline path in takeMsg, which compares against this exact handler.
    for (uint8_t type : {MSG_BULK_INT_TRANSFER_ACK, MSG_DRIVER_ANS_21, MSG_DRIVER_ANS_23, MSG_CLEAR_HALT_ACK,
                         MSG_DRIVER_ANS_29, MSG_CANCEL_ENDPOINT_ACK, MSG_DRIVER_ANS_32, MSG_DRIVER_ANS_34,
                         MSG_ISO_TRANSFER_ACK, MSG_DRIVER_ANS_60, MSG_DRIVER_ANS_71, MSG_DRIVER_ANS_73})
        handlerTable_[type] = &ProtocolHandler::forwardMsgToDriver;

    // From here on, app events in bindings() arrive on the main thread; unbindHandlers ends them.
    subscription_ = EventSubscription(*wxTheApp, this, bindings());
}

ProtocolHandler::~ProtocolHandler()
{
    // The worker must not outlive the object it dispatches into. stop() returns at once if the
    // thread was never started or was already joined, so calling stop() first and then destroying
    // is fine.
    stop();
}

void ProtocolHandler::unbindHandlers()
{
    // Resetting the subscription stops any further event delivery to the request handlers; the
    // worker thread keeps running.
    subscription_.reset();
}

uint16_t ProtocolHandler::connectionId() const
{
    return connection_->connectionId();
}

// ---- queue and thread ---------------------------------------------------------

void ProtocolHandler::start()
{
    // Must come before stop() can do anything, because stop() only acts on a joinable thread.
    rxThread_ = JoinableThread(&ProtocolHandler::rxThreadRoutine, this);
}

bool ProtocolHandler::queueMsg(MessagePtr message, StopSource* stop)
{
    // A null message is the stop sentinel; its size of zero means it always fits.
    const size_t size = message ? message->size() : 0;
    // An empty queue takes a message of any size, so one message bigger than kQueueByteLimit
    // cannot block forever. For example, with queueBytes_ at 0, a message of twice the limit is
    // accepted; once anything is queued, the next one must fit within the limit.
    const auto hasRoom = [&] { return size == 0 || queueBytes_ == 0 || queueBytes_ + size <= kQueueByteLimit; };
    // Called only with queueMutex_ held; notify_one wakes the worker waiting on queueCondition_.
    const auto push = [&] {
        queue_.push_back(std::move(message));
        queueBytes_ += size;
        queueCondition_.notify_one();
    };
    {
        // Fast path: if there is room, push and return without ever registering with the stop
        // source.
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (hasRoom()) {
            push();
            return true;
        }
    }
    // Full. Registered before the queue's lock is taken and let go after it
    // is released, so that the stop can wake this wait.
    std::optional<StopSource::Registration> wake;
    if (stop != nullptr)
        wake.emplace(*stop, queueMutex_, spaceCondition_);
    // The room check is repeated under the lock by the wait predicate, since the worker may have
    // freed space between the two locks.
    std::unique_lock<std::mutex> lock(queueMutex_);
    // Without a stop source, this waits until the worker pops enough bytes; the worker notifies
    // spaceCondition_ after every pop. With one, false means a stop was requested first and the
    // message is discarded.
    if (stop == nullptr)
        spaceCondition_.wait(lock, hasRoom);
    else if (!stop->wait(lock, spaceCondition_, hasRoom))
        return false;
    push();
    return true;
}

bool ProtocolHandler::takeMsg(MessagePtr message, StopSource* stop)
{
    // Null messages and every type except the plain driver answers skip the inline path and go
    // through the queue.
    if (message && handlerTable_[message->type()] == &ProtocolHandler::forwardMsgToDriver) {
        std::unique_lock<std::mutex> lock(queueMutex_);
        // Inline handling is allowed only when handOff_ agrees, given whether the queue is empty.
        // This keeps a driver answer from overtaking messages already waiting for the worker.
        if (handOff_.beginInline(queue_.empty())) {
            // The lock is released while the caller's thread runs the driver forward, so the
            // worker and other producers are not held up by it.
            lock.unlock();
            const uint8_t type = message->type();
            try {
                // The type was saved beforehand because the message is moved into the call.
                forwardMsgToDriver(std::move(message));
            } catch (const std::bad_alloc&) {
                wxLogError("Connection %u: out of memory handling message %d, closing",
                           static_cast<unsigned>(connectionId()), static_cast<int>(type));
                // The connection is asked to close, as in handle(), rather than letting the
                // exception leave the reading thread.
                eventbus::postInt(ID_CLOSE_CONNECTION, connectionId());
            }
            lock.lock();
            // Messages queued while the inline call ran may have been held back by handOff_, so
            // the worker is woken to check again.
            handOff_.endInline();
            if (!queue_.empty())
                queueCondition_.notify_one();
            // True in the inline case too, since the message was consumed.
            return true;
        }
    }
    return queueMsg(std::move(message), stop);
}

size_t ProtocolHandler::queuedBytes() const
{
    // Taken under the queue's lock, because the worker and producers change queueBytes_ from other
    // threads.
    std::lock_guard<std::mutex> lock(queueMutex_);
    return queueBytes_;
}

void ProtocolHandler::stop()
{
    if (!rxThread_.joinable())
        return;
    // Wakes any wait registered on stopSource_, that is, a full-queue wait in queueMsg or a wait
    // in waitForMainThread, so the worker is not left stuck.
    stopSource_.requestStop();
    // The sentinel goes in behind everything already queued, so the worker handles all earlier
    // messages before it exits. With no stop source, the call could block, but a zero-size message
    // always has room.
    queueMsg(nullptr);
    rxThread_.join();
}

void ProtocolHandler::rxThreadRoutine()
{
    // Named for per-thread figures (top -H, /proc/PID/task/*/comm).
    pthread_setname_np(pthread_self(), "qzcl-handler");
    for (;;) {
        MessagePtr message;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            // Marks the worker as waiting, which is what lets takeMsg hand a driver answer over
            // inline.
            handOff_.workerIdle();
            // Wakes only when the queue holds something and handOff_ allows taking it, for
            // instance not while an inline forward is running.
            queueCondition_.wait(lock, [&] { return handOff_.workerMayTake(!queue_.empty()); });
            message = std::move(queue_.front());
            queue_.pop_front();
            // The sentinel counts no bytes, so only real messages are subtracted.
            if (message)
                queueBytes_ -= message->size();
            handOff_.workerTakes();
        }
        // Notified after the lock is released, and to every waiter, since several producers may
        // each need to recheck whether their message now fits.
        spaceCondition_.notify_all();
        // The sentinel ends the thread; everything queued ahead of it has already been handled.
        if (!message)
            return;
        // Run outside the lock so that producers can keep queueing while a handler decodes or
        // posts.
        handle(std::move(message));
    }
}

// Every handler except these four has its message held to kMaxEventDataLength, and its data length
// counts toward the main-thread budget in handle().
bool ProtocolHandler::becomesEvent(MessageHandler handler) const
{
    return handler != &ProtocolHandler::forwardMsgToDriver && handler != &ProtocolHandler::handleCtrlTransferAck &&
           handler != &ProtocolHandler::handleIsoTransferAck && handler != &ProtocolHandler::handleServerBindAck;
}

void ProtocolHandler::handle(MessagePtr message)
{
    // Read before the message is moved into its handler, for the log lines that follow.
    const uint8_t type = message->type();
    MessageHandler handler = handlerTable_[type];
    if (handler == nullptr) {
        wxLogError("(ZProtocolHandler) no handler function for msg %d", static_cast<int>(type));
        return;
    }
    // Over-long messages are dropped before decoding, so no event can carry more than
    // kMaxEventDataLength bytes of server data.
    if (becomesEvent(handler) && message->dataLength() > kMaxEventDataLength) {
        wxLogError("Connection %u: message %d of %u bytes is longer than %u, dropped",
                   static_cast<unsigned>(connectionId()), static_cast<int>(type),
                   static_cast<unsigned>(message->dataLength()), static_cast<unsigned>(kMaxEventDataLength));
        return;
    }
    const bool driverAnswer = handler == &ProtocolHandler::forwardMsgToDriver ||
                              handler == &ProtocolHandler::handleCtrlTransferAck ||
                              handler == &ProtocolHandler::handleIsoTransferAck;
    // Cost of this message toward the main-thread budget, computed before the message is moved.
    // For example, a server text of 100 bytes counts as 100 plus kMessageCost. A bind
    // acknowledgement counts as only kMessageCost, and a driver answer counts as 0. The cost is
    // charged even if decoding fails or the handler throws.
    const size_t eventBytes = (becomesEvent(handler) ? message->dataLength() : 0) + (driverAnswer ? 0 : kMessageCost);
    try {
        (this->*handler)(std::move(message));
    } catch (const std::bad_alloc&) {
        // A server can make a message's texts cost more than is free; that
        // ends its connection, never the process.
        wxLogError("Connection %u: out of memory handling message %d, closing", static_cast<unsigned>(connectionId()),
                   static_cast<int>(type));
        // The close is posted as an event, leaving the worker to carry on with the queue.
        eventbus::postInt(ID_CLOSE_CONNECTION, connectionId());
    }
    postedSinceCaughtUp_ += eventBytes;
    // Once the posted cost reaches kMainThreadByteLimit, the worker stops until the main thread
    // has handled everything posted so far. This bounds how much a fast server can pile up in the
    // event queue.
    if (postedSinceCaughtUp_ >= kMainThreadByteLimit) {
        waitForMainThread();
        // The count starts again only after the wait, whether it ended by the main thread catching
        // up or by a stop.
        postedSinceCaughtUp_ = 0;
    }
}

void ProtocolHandler::waitForMainThread()
{
    // Rendezvous between the main-thread callback and this wait: done is set and signalled under
    // mutex.
    struct Mark {
        std::mutex mutex;
        std::condition_variable reached;
        bool done = false;
    };
    // Shared with the call, which may run after this handler is gone.
    auto mark = std::make_shared<Mark>();
    // Without an application object there is no event loop to wait for, so the worker does not
    // block.
    wxEvtHandler* app = wxTheApp;
    if (app == nullptr)
        return;
    // Queued behind every event posted before it.
    app->CallAfter([mark] {
        // The flag is set under the mark's mutex, so the wait below cannot miss the signal between
        // its check and its sleep.
        std::lock_guard<std::mutex> lock(mark->mutex);
        mark->done = true;
        mark->reached.notify_all();
    });
    // Lets stopSource_.requestStop() signal mark->reached, so a stop ends this wait even if the
    // main thread never runs the callback.
    StopSource::Registration wake(stopSource_, mark->mutex, mark->reached);
    std::unique_lock<std::mutex> lock(mark->mutex);
    // Returns when the main thread has run the callback or when a stop is requested, whichever
    // comes first.
    stopSource_.wait(lock, mark->reached, [&] { return mark->done; });
}

bool ProtocolHandler::isMassStorage(uint32_t address) const
{
    // The set is written by the device-changed event handler and read on the worker thread in the
    // control-transfer path, hence the mutex.
    std::lock_guard<std::mutex> lock(massStorageMutex_);
    return massStorageAddresses_.count(address) != 0;
}

// ---- server messages ---------------------------------------------------------------

void ProtocolHandler::toDriver(MessagePtr message)
{
    // With no driver loaded, the message is dropped here.
    DriverSink* driver = driverHolder_->load(std::memory_order_acquire);
    if (driver != nullptr)
        driver->driverTxPut(std::move(message), connectionId());
}

void ProtocolHandler::forwardMsgToDriver(MessagePtr message)
{
    // Same as toDriver, but through the driver's answer entry point; a missing driver drops the
    // message.
    DriverSink* driver = driverHolder_->load(std::memory_order_acquire);
    if (driver != nullptr)
        driver->driverAnswerPut(std::move(message), connectionId());
}

void ProtocolHandler::dropUnasked(const char* what, uint32_t address)
{
    // Only the first unmatched answer on this connection is logged, so a server repeating them
    // cannot flood the log.
    if (ledger_.firstUnasked())
        wxLogError("Connection %u: %s for device %u that answers no request of this client, dropped (and any more)",
                   static_cast<unsigned>(connectionId()), what, address);
}

void ProtocolHandler::handleServerUnbindAck(MessagePtr message)
{
    // Decoded into a separate event, so the raw message can still be moved to the driver later.
    std::optional<UnbindAckEvent> ack = servermsg::decodeUnbindAck(*message);
    if (!ack) {
        wxLogError("Connection %u: unbind acknowledgement too short", static_cast<unsigned>(connectionId()));
        return;
    }
    // Only a device bound on this connection is released, and only once:
    // the driver and the after-unbind hooks act on it.
    if (!ledger_.answerUnbind(ack->address, ack->status >= 0)) {
        dropUnasked("unbind acknowledgement", ack->address);
        return;
    }
    // A failed unbind is reported to the user and not passed to the driver, and no ID_UNBIND_ACK
    // is posted.
    if (ack->status < 0) {
        eventbus::postPayload(ID_SHOW_COALESCABLE_MESSAGE,
                              MessageBoxEvent("There was an error unsharing this device", MessageBoxStyle::Error));
        return;
    }
    // The server does not fill in the connection, so it is stamped here before the event is
    // posted.
    ack->connectionId = connectionId();
    // The driver gets the raw acknowledgement before the event is posted; the event copy is
    // already held in ack.
    toDriver(std::move(message));
    eventbus::postPayload(ID_UNBIND_ACK, *ack);
}

void ProtocolHandler::handleCtrlTransferAck(MessagePtr message)
{
    const std::optional<servermsg::ControlTransferAck> ack = servermsg::decodeControlTransferAck(*message);
    // The UASP rule decides from the decoded answer, whether the address was tracked as mass
    // storage, and whether the connection supports UASP. Only when it applies is the message
    // rewritten in place before forwarding.
    if (ack && servermsg::uaspRuleApplies(*ack, isMassStorage(ack->address), connection_->uaspSupported())) {
        const size_t changed = servermsg::downgradeUaspInterfaces(*message);
        // One log line for each interface the rewrite changed; zero changed means nothing is
        // logged.
        for (size_t i = 0; i < changed; ++i)
            wxLogMessage("Skipping UASP for device %u because server doesnt support it", ack->address);
    }
    // Forwarded in every case, rewritten or not and decodable or not.
    toDriver(std::move(message));
}

void ProtocolHandler::handleDeviceChangedMsg(MessagePtr message)
{
    std::optional<DeviceEvent> decoded = servermsg::decodeDeviceChanged(*message);
    if (!decoded) {
        wxLogError("Connection %u: device record too short", static_cast<unsigned>(connectionId()));
        return;
    }
    DeviceEvent& device = *decoded;
    // The server's record does not say which connection or server it came from, so those fields
    // are filled from this connection.
    device.connectionId = connectionId();
    device.serverSerial = connection_->serverSerial();
    device.serverName = connection_->serverName();
    device.serverInterfaceName = connection_->interfaceName();
    device.connectionUUID = connection_->connectionUUID();
    eventbus::postPayload(ID_DEVICE_CHANGED, device);
}

void ProtocolHandler::handleServerCoalescableMessage(MessagePtr message)
{
    const std::optional<wxString> key = servermsg::decodeServerMessageKey(*message);
    // An undecodable key is dropped silently.
    if (!key)
        return;
    // The looked-up text is tagged with the server's address, for example "text (host:1234)", so
    // the user can tell which server it came from.
    const wxString text = wxString::Format("%s (%s:%d)", lookupLanguageString(*key), connection_->transport().host(),
                                           connection_->transport().port());
    eventbus::postPayload(ID_SHOW_COALESCABLE_MESSAGE, MessageBoxEvent(text, MessageBoxStyle::Information));
}

void ProtocolHandler::handleServerBindAck(MessagePtr message)
{
    const std::optional<servermsg::BindAck> bind = servermsg::decodeBindAck(*message);
    if (!bind) {
        wxLogError("Connection %u: bind acknowledgement too short", static_cast<unsigned>(connectionId()));
        return;
    }
    // A server attaches nothing, queues nothing and starts no retry by itself.
    if (!ledger_.answerBind(bind->address, bind->status == 1)) {
        dropUnasked("bind acknowledgement", bind->address);
        return;
    }
    // Wait-until-free posts only a queue request; no ID_BIND_ACK event is posted and nothing goes
    // to the driver.
    if (bind->status == servermsg::kBindStatusWaitUntilFree) {
        QualifiedAddressPayload wait;
        wait.address = bind->address;
        wait.connectionId = connectionId();
        eventbus::postPayload(ID_QUEUE_USE_WHEN_FREE, wait);
        return;
    }
    BindAckEvent ack;
    ack.address = bind->address;
    ack.connectionId = connectionId();
    // The raw status is mapped to the event's result here; the raw message itself reaches the
    // driver only on status 1.
    ack.result = servermsg::bindAckResult(bind->status);
    eventbus::postPayload(ID_BIND_ACK, ack);
    if (bind->status == 1)
        toDriver(std::move(message));
}

void ProtocolHandler::handleServerConfigChangedMsg(MessagePtr message)
{
    std::optional<ServerConfigChangedEvent> change = servermsg::decodeServerConfigChanged(*message);
    if (!change) {
        wxLogError("Connection %u: server configuration message too short", static_cast<unsigned>(connectionId()));
        return;
    }
    // Stamped with this connection before posting, since the decoded change does not carry it.
    change->connectionId = connectionId();
    eventbus::postPayload(ID_SERVER_CONFIG_CHANGED, *change);
}

void ProtocolHandler::handleServerMessage(MessagePtr message)
{
    // A message that does not decode is dropped without a log.
    if (const std::optional<wxString> text = servermsg::decodeServerMessage(*message))
        eventbus::postPayload(ID_SHOW_MESSAGE, MessageBoxEvent(*text, MessageBoxStyle::Information));
}

void ProtocolHandler::handlePowerPortAck(MessagePtr message)
{
    // The result is only logged; nothing else acts on it.
    if (const std::optional<int32_t> result = servermsg::decodeSetPortPowerAck(*message))
        wxLogMessage("Change port power returned %d", static_cast<int>(*result));
}

void ProtocolHandler::handleStartServerAdminAck(MessagePtr message)
{
    std::optional<StartServerAdminPayload> ack = servermsg::decodeStartServerAdminAck(*message);
    if (!ack)
        return;
    // Connection id and server name are taken from this connection, not from the server's bytes.
    ack->connectionId = connectionId();
    ack->serverName = connection_->serverName();
    eventbus::postPayload(ID_START_SERVER_ADMIN_ACK, *ack);
}

void ProtocolHandler::handleRemoteExecResponse(MessagePtr message)
{
    // Posted as decoded, with no connection stamp added.
    if (const std::optional<RemoteExecResponse> response = servermsg::decodeRemoteExecResponse(*message))
        eventbus::postPayload(ID_REMOTE_EXEC_RESPONSE, *response);
}

void ProtocolHandler::handleListReverseClientsAckMsg(MessagePtr message)
{
    std::optional<ListReverseClientsAckPayload> ack = servermsg::decodeListReverseClientsAck(*message);
    if (!ack)
        return;
    // Stamped with both serial and connection id, so the answer can be matched to either kind of
    // request made by handleListReverseClients.
    ack->serverSerial = connection_->serverSerial();
    ack->connectionId = connectionId();
    eventbus::postPayload(ID_LIST_REVERSE_CLIENTS_ACK, *ack);
}

void ProtocolHandler::handleUseDeviceMsg(MessagePtr message)
{
    std::optional<QualifiedAddressPayload> use = servermsg::decodeUseDeviceRequest(*message);
    if (!use)
        return;
    // The connection id comes from this connection, whatever the server's bytes say.
    use->connectionId = connectionId();
    // Honoured only where the user agreed to the device or the server.
    eventbus::postPayload(ID_SERVER_USE_REQUEST, *use);
}

void ProtocolHandler::handleIsoTransferAck(MessagePtr message)
{
    // Compact isochronous answers have their own driver entry point; with no driver loaded, they
    // are dropped.
    if (DriverSink* driver = driverHolder_->load(std::memory_order_acquire))
        driver->compactIsoAnswerPut(std::move(message), connectionId());
}

void ProtocolHandler::handleServerTextMsg(MessagePtr message)
{
    // Only a text that decodes is posted.
    if (const std::optional<wxString> text = servermsg::decodeServerText(*message))
        eventbus::postString(ID_SERVER_TEXT, *text);
}

void ProtocolHandler::handleTimeInUseAck(MessagePtr message)
{
    std::optional<GetTimeInUseAckPayload> ack = servermsg::decodeTimeInUseAck(*message);
    if (!ack)
        return;
    ack->connectionId = connectionId();
    // The connection id is stamped here before posting.
    eventbus::postPayload(ID_TIME_IN_USE_ACK, *ack);
}

// ---- requests ----------------------------------------------------------------------------

// The device owner's orders alone: no other payload makes a use or a release.
void ProtocolHandler::handlePerformUseDevice(wxThreadEvent& event)
{
    // Skipped first, so every other handler sees the order whether or not this connection takes
    // it.
    event.Skip();
    const std::optional<DeviceOrder> order = eventbus::payloadOf<DeviceOrder>(event);
    // An order for another connection, or an event without a DeviceOrder payload, is ignored.
    if (!order || order->connectionId() != connectionId())
        return;
    // One request per device awaits its answer at a time.
    if (!ledger_.askUse(order->address())) {
        wxLogMessage("Connection %u: device %u already awaits the answer to a use request",
                     static_cast<unsigned>(connectionId()), order->address());
        return;
    }
    connection_->enqueueMsg(requestcodec::buildUseDevice(order->address()));
}

void ProtocolHandler::handlePerformStopUsingDevice(wxThreadEvent& event)
{
    event.Skip();
    const std::optional<DeviceOrder> order = eventbus::payloadOf<DeviceOrder>(event);
    if (!order || order->connectionId() != connectionId())
        return;
    // The driver is told before the stop request is queued; the ledger is not consulted here.
    if (DriverSink* driver = driverHolder_->load(std::memory_order_acquire))
        driver->notifyStopUsingDevice(order->address(), order->connectionId());
    connection_->enqueueMsg(requestcodec::buildStopUsingDevice(order->address()));
}

void ProtocolHandler::handleClaimPort(wxThreadEvent& event)
{
    // Claim and release are passed on even when taken, so later handlers still see them.
    sendForConnection<QualifiedAddressPayload>(*connection_, event, Taken::PassOn,
                                               [](const auto& p) { return requestcodec::buildClaimPort(p.address); });
}

void ProtocolHandler::handleReleasePort(wxThreadEvent& event)
{
    sendForConnection<QualifiedAddressPayload>(*connection_, event, Taken::PassOn,
                                               [](const auto& p) { return requestcodec::buildReleasePort(p.address); });
}

void ProtocolHandler::handleRenameServer(wxThreadEvent& event)
{
    // Goes to every connection whose server serial matches.
    sendForServer<RenameServerPayload>(*connection_, event,
                                       [](const auto& p) { return requestcodec::buildRenameServer(p.serverName); });
}

void ProtocolHandler::handleRenameServerByHostPort(wxThreadEvent& event)
{
    // Always passed on; only the connection whose id matches sends the rename.
    event.Skip();
    RenameServerByHostnamePortEvent payload;
    // The dispatcher resolved the host and port to one connection.
    if (eventbus::takePayload(event, payload) && payload.connectionId == connectionId())
        connection_->enqueueMsg(requestcodec::buildRenameServer(payload.serverName));
}

void ProtocolHandler::handleSendDeviceNickname(wxThreadEvent& event)
{
    sendForConnection<SetDeviceNicknamePayload>(*connection_, event, Taken::PassOn, [](const auto& p) {
        return requestcodec::buildSetDeviceNickname(p.idVendor, p.idProduct, p.address, p.nickname, p.deviceSerial);
    });
}

void ProtocolHandler::handleSendCustomEventToServer(wxThreadEvent& event)
{
    sendForConnection<AddressConnIdStringPayload>(*connection_, event, Taken::PassOn,
                                                  [](const auto& p) { return requestcodec::buildCustomEvent(p.string); });
}

void ProtocolHandler::handleSetPortPower(wxThreadEvent& event)
{
    sendForConnection<PortPowerControlPayload>(
        *connection_, event, Taken::PassOn, [](const auto& p) { return requestcodec::buildSetPortPower(p.address, p.state); });
}

void ProtocolHandler::handleStartServerAdmin(wxThreadEvent& event)
{
    event.Skip();
    // This event carries the target connection id in its integer value instead of a payload.
    if (event.GetInt() == static_cast<int>(connectionId()))
        connection_->enqueueMsg(requestcodec::buildStartServerAdmin());
}

void ProtocolHandler::handleSendEncryptedRequest(wxThreadEvent& event)
{
    sendForConnection<EncryptedRequest>(*connection_, event, Taken::PassOn, [](const auto& p) {
        // The false flag is the only difference from handleSendEncryptedRequestAlt, which passes
        // true.
        return requestcodec::buildEncryptedRequest(false, p.data, p.length);
    });
}

void ProtocolHandler::handleSendEncryptedRequestAlt(wxThreadEvent& event)
{
    sendForConnection<EncryptedRequest>(*connection_, event, Taken::PassOn, [](const auto& p) {
        return requestcodec::buildEncryptedRequest(true, p.data, p.length);
    });
}

void ProtocolHandler::handleSendIgnoreDevice(wxThreadEvent& event)
{
    // Passed on in every case, including the refusal below.
    event.Skip();
    IgnoreDevicePayload payload;
    if (!eventbus::takePayload(event, payload) || payload.connectionId != connectionId())
        return;
    const uint8_t major = connection_->serverMajor();
    const uint8_t minor = connection_->serverMinor();
    const uint8_t revision = connection_->serverRevision();
    // The server's version is checked first. Too old a server gets no request, and the user is
    // shown a refusal text built from that version.
    if (!requestcodec::serverSupportsIgnoreDevice(major, minor, revision)) {
        const wxString refusal = requestcodec::ignoreDeviceRefusalText(major, minor, revision);
        eventbus::postPayload(ID_SHOW_COALESCABLE_MESSAGE, MessageBoxEvent(refusal, MessageBoxStyle::Error));
        return;
    }
    connection_->enqueueMsg(requestcodec::buildIgnoreDevice(payload.idVendor, payload.idProduct, payload.qualifyBySerial,
                                                           payload.deviceSerial));
}

void ProtocolHandler::handleAddReverseClient(wxThreadEvent& event)
{
    sendForServer<ReversePayload>(*connection_, event, [](const auto& p) {
        // True adds the reverse client; handleRemoveReverseClient sends the same request with
        // false.
        return requestcodec::buildReverseClient(true, p.clientHost, p.clientPort);
    });
}

void ProtocolHandler::handleRemoveReverseClient(wxThreadEvent& event)
{
    sendForServer<ReversePayload>(*connection_, event, [](const auto& p) {
        return requestcodec::buildReverseClient(false, p.clientHost, p.clientPort);
    });
}

void ProtocolHandler::handleListReverseClients(wxThreadEvent& event)
{
    // "LIST REVERSE" names the connection its serial resolved to in the
    // event's value; a bare event (EVT) only the serial.
    const int target = event.GetInt();
    sendRequest<StringPayload>(
        *connection_, event, Taken::Keep,
        [&](const auto& p) {
            // A matching connection keeps the event, so later handlers do not also answer it.
            return target != 0 ? target == connectionId() : p.string == connection_->serverSerial();
        },
        [](const auto&) { return requestcodec::buildListReverseClients(); });
}

void ProtocolHandler::handleSendDeviceText(wxThreadEvent& event)
{
    // Kept once taken, like the device query and time-in-use requests below.
    sendForConnection<AddressConnIdStringPayload>(*connection_, event, Taken::Keep,
                                                  [](const auto& p) { return requestcodec::buildDeviceText(p.string); });
}

void ProtocolHandler::handleSendDeviceQuery(wxThreadEvent& event)
{
    sendForConnection<AddressConnIdStringPayload>(*connection_, event, Taken::Keep,
                                                  [](const auto&) { return requestcodec::buildDeviceQuery(); });
}

void ProtocolHandler::handleGetTimeInUse(wxThreadEvent& event)
{
    sendForConnection<AddressConnIdStringPayload>(*connection_, event, Taken::Keep,
                                                  [](const auto& p) { return requestcodec::buildGetTimeInUse(p.address); });
}

void ProtocolHandler::handleSendDevicePassword(wxThreadEvent& event)
{
    event.Skip();
    const std::optional<DeviceOrder> order = eventbus::payloadOf<DeviceOrder>(event);
    if (!order || order->connectionId() != connectionId())
        return;
    // Refused when the ledger says the device is bound here or awaits an answer. The refusal is
    // posted as ID_USE_REFUSED so that the requester hears of it, and no password is sent.
    if (!ledger_.askWithPassword(order->address())) {
        wxLogMessage("Connection %u: device %u is bound here or awaits an answer, its password was not sent",
                     static_cast<unsigned>(connectionId()), order->address());
        eventbus::postPayload(ID_USE_REFUSED, QualifiedAddressPayload(order->address(), order->connectionId()));
        return;
    }
    connection_->enqueueMsg(requestcodec::buildDevicePassword(order->address(), order->password()));
}

void ProtocolHandler::handleToggleLumeno(wxThreadEvent& event)
{
    sendForServer<ToggleLumenoPayload>(*connection_, event,
                                       [](const auto& p) { return requestcodec::buildToggleLumeno(p.on); });
}

void ProtocolHandler::handleProtocolDeviceChanged(wxThreadEvent& event)
{
    event.Skip();
    DeviceEvent device;
    // Only devices on this connection with a single configuration whose first interface is mass
    // storage are tracked. Other devices leave the set unchanged, even if they were in it before.
    if (!eventbus::takePayload(event, device) || device.connectionId != connectionId() ||
        device.numConfigurations != 1 || device.firstInterfaceClass != kMassStorageClass)
        return;
    std::lock_guard<std::mutex> lock(massStorageMutex_);
    // No more than the mirror keeps of one connection (it logs the excess).
    if (device.state == 0)
        massStorageAddresses_.erase(device.address);
    else if (massStorageAddresses_.size() < kMaxMassStorageDevices)
        massStorageAddresses_.insert(device.address);
}
