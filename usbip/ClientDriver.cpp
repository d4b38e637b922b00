/*
 * Routes traffic between the kernel side and the server connections. Messages from the kernel
 * enter handleDriverRxMsg, which picks a handler from a table indexed by message type and filled
 * once in the constructor; the handler then forwards the message, answers it locally or drops it.
 * Messages for the kernel go the other way through one queue guarded by queueMutex_. driverTxPut
 * always queues, driverAnswerPut may hand an answer over on the calling thread, and the transmit
 * thread takes entries with driverTxBlockingTake. Bus handlers keep boundDevices_ in step with
 * closed connections and added COM ports, and the slot table is read and changed only under its
 * own mutex.
 */
#include "usbip/ClientDriver.h"

#include "core/AddressConnIdStringPayload.h"
#include "core/Application.h"
#include "core/ComPortAddedPayload.h"
#include "core/ConnectionEvent.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/StateBits.h"
#include "link/ConnectionManager.h"
#include "link/LittleEndian.h"
#include "link/MessageTypes.h"
#include "usbip/AnswerTranslation.h"
#include "usbip/DriverMessages.h"
#include "usbip/ServerVersionRewrite.h"

#include <wx/log.h>

namespace {
// Byte offset of the driver version in a login ack; the ack must be longer than this for the byte
// to be read.
constexpr size_t kLoginAckVersionAt = 34;
// Status of the local answer when the connection did not take the request.
constexpr int32_t kStatusNoDevice = -19;
}  // namespace

ClientDriver::ClientDriver(Application* application, ConnectionManager* connections,
                           const std::atomic<bool>* traceMsgs)
    : application_(application), connections_(connections), traceMsgs_(traceMsgs)
{
    // Stays off when there is no application to read the configuration from.
    optimizeIso_ = application_ != nullptr && application_->readConfigBool("/General/OptimizeIso", false);
    if (optimizeIso_)
        wxLogMessage("Optimizing Isochronous transmission set to ON");

    // Entries left unset stay null, and handleDriverRxMsg logs and drops messages of those types.
    handlerTable_[MSG_DRIVER_LOGIN_ACK] = &ClientDriver::handleHubLoginAckRouted;
    handlerTable_[MSG_DRIVER_NOTICE_6] = &ClientDriver::dropMsg;
    for (uint8_t type : {MSG_CONTROL_TRANSFER, MSG_BULK_INT_TRANSFER, MSG_DRIVER_REQ_20, MSG_DRIVER_REQ_22,
                         MSG_CLEAR_HALT, MSG_DRIVER_REQ_33, MSG_STOP_USING_DEVICE, MSG_DRIVER_REQ_59,
                         MSG_DRIVER_REQ_70, MSG_DRIVER_REQ_72, MSG_DRIVER_REQ_74})
        handlerTable_[type] = &ClientDriver::forwardMsgToServer;
    // Forwarded like the others, but answered locally when isochronous optimisation is on.
    handlerTable_[MSG_DRIVER_REQ_28] = &ClientDriver::forwardWithLocalAck;
    handlerTable_[MSG_CANCEL_ENDPOINT] = &ClientDriver::forwardWithLocalAck;
    // Each of these has its type translated for the server's version when the connection sends it.
    for (uint8_t type : {MSG_ISO_TRANSFER, MSG_CLEAR_HALT_V2, MSG_DRIVER_REQ_22_V2})
        handlerTable_[type] = &ClientDriver::forwardForServerVersion;
    // Never sent to a server, only released through freeMsg with its connection id.
    handlerTable_[MSG_DRIVER_NOTICE_53] = &ClientDriver::freeRoutedMsg;

    // Without a running wx application nothing is bound, so no bus event reaches this object.
    if (wxTheApp != nullptr)
        subscription_ = EventSubscription(*wxTheApp, this, bindings());
}

ClientDriver::~ClientDriver() = default;

const std::vector<EventBinding<ClientDriver>>& ClientDriver::bindings()
{
    // Built on the first call and shared by every instance.
    static const std::vector<EventBinding<ClientDriver>> table = {
        {ID_STOP_CLIENT_DRIVER, &ClientDriver::handleStopClientDriver},
        {ID_CONNECTION_CHANGED, &ClientDriver::handleDriverConnectionChanged},
        {ID_SET_DRIVER_DEBUG_LEVEL, &ClientDriver::handleSetDriverDebugLevel},
        {ID_DRIVER_TEXT_COMMAND, &ClientDriver::handleDriverTextCommand},
        {ID_COM_PORT_ADDED, &ClientDriver::handleComPortAdded},
    };
    return table;
}

void ClientDriver::unbindHandlers()
{
    // Resetting the subscription unbinds every handler listed in bindings().
    subscription_.reset();
}

// Empty in this class: nothing is recorded before a device is given back.
void ClientDriver::notifyStopUsingDevice(uint32_t, uint16_t)
{
}

void ClientDriver::handleDriverTextCommand(wxThreadEvent&)
{
}

void ClientDriver::freeMsg(MessagePtr, uint16_t)
{
}

// Adapts freeMsg to the handler table's signature, passing only the connection id.
void ClientDriver::freeRoutedMsg(MessagePtr message, const ServerRoute& route)
{
    freeMsg(std::move(message), route.connectionId);
}

// Discards the message without sending it to any server.
void ClientDriver::dropMsg(MessagePtr, const ServerRoute&)
{
}

// ---- queue ----------------------------------------------------------------------

void ClientDriver::driverTxPut(MessagePtr message, uint16_t connectionId)
{
    // The push happens under the same lock the wait in driverTxBlockingTake checks, so a put
    // between its predicate check and its sleep is not lost.
    std::lock_guard<std::mutex> lock(queueMutex_);
    driverQueue_.push_back(DriverQueueEntry{std::move(message), connectionId});
    queueCondition_.notify_one();
}

ClientDriver::DriverQueueEntry ClientDriver::driverTxBlockingTake()
{
    std::unique_lock<std::mutex> lock(queueMutex_);
    // Under the lock and before waiting, the entry taken by the previous call is marked as
    // handled.
    handOff_.workerIdle();
    // Woken by every put that queues and by the end of an answer its caller
    // wrote while entries wait; the stop always puts a null entry, which
    // ends the wait.
    queueCondition_.wait(lock, [this] { return handOff_.workerMayTake(!driverQueue_.empty()); });
    // Entries always leave from the front, in the order they were put.
    DriverQueueEntry entry = std::move(driverQueue_.front());
    driverQueue_.pop_front();
    // Records that the transmit thread now holds an entry, which the hand-off weighs when a
    // driverAnswerPut caller asks to go inline.
    handOff_.workerTakes();
    return entry;
}

void ClientDriver::driverAnswerPut(MessagePtr message, uint16_t connectionId)
{
    std::unique_lock<std::mutex> lock(queueMutex_);
    // The answer is queued instead when it is null (so the end marker reaches the transmit
    // thread), when answers are not let through, or when the hand-off refuses because entries wait
    // or another answer is being handed over.
    if (!message || !answersThrough_ || !handOff_.beginInline(driverQueue_.empty())) {
        driverQueue_.push_back(DriverQueueEntry{std::move(message), connectionId});
        queueCondition_.notify_one();
        return;
    }
    // The lock is released during the hand-over so other threads can queue meanwhile; the
    // hand-off, not the mutex, keeps the transmit thread from taking until endInline.
    lock.unlock();
    DriverQueueEntry entry{std::move(message), connectionId};
    handleAnswerEntry(entry);
    // Released before the lock is taken again, so the message's release never runs under
    // queueMutex_.
    entry.message.reset();
    lock.lock();
    handOff_.endInline();
    // The transmit thread waits for the end of this one only with entries
    // queued, and a stop for the end of every one; waking the transmit
    // thread for nothing would cost a switch per answer.
    if (!driverQueue_.empty() || !answersThrough_)
        queueCondition_.notify_all();
}

void ClientDriver::letAnswersThrough(bool on)
{
    std::unique_lock<std::mutex> lock(queueMutex_);
    // Switching on returns at once because the predicate holds. Switching off waits until any
    // running inline hand-over ends; driverAnswerPut signals that with notify_all while answers
    // are off.
    answersThrough_ = on;
    queueCondition_.wait(lock, [this] { return answersThrough_ || !handOff_.inlineRunning(); });
}

std::size_t ClientDriver::boundDeviceCount()
{
    std::lock_guard<std::mutex> lock(boundDevicesMutex_);
    return boundDevices_.size();
}

// ---- slots ------------------------------------------------------------------------

uint8_t ClientDriver::compressAddress(uint16_t connectionId, uint32_t address)
{
    uint8_t slot = 0;
    {
        std::lock_guard<std::mutex> lock(slotTableMutex_);
        slot = slotTable_.compressAddress(connectionId, address);
    }
    // Slot 0 means the table is full; the error is logged after the lock is released.
    if (slot == 0)
        wxLogError("Internal error, out of addresses!");
    return slot;
}

std::optional<uint64_t> ClientDriver::keyOfSlot(uint8_t slot)
{
    std::lock_guard<std::mutex> lock(slotTableMutex_);
    return slotTable_.keyOfSlot(slot);
}

void ClientDriver::forgetDeviceSlot(uint16_t connectionId, uint32_t address)
{
    std::lock_guard<std::mutex> lock(slotTableMutex_);
    slotTable_.forget(connectionId, address);
}

void ClientDriver::forgetConnectionSlots(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(slotTableMutex_);
    slotTable_.forgetConnection(connectionId);
}

// ---- toward the servers --------------------------------------------------------------

void ClientDriver::handleDriverRxMsg(MessagePtr message, uint16_t connectionId)
{
    // With no handle, sendToServer looks the connection up by id.
    handleDriverRxMsg(std::move(message), ServerRoute{connectionId, nullptr});
}

void ClientDriver::handleDriverRxMsg(MessagePtr message, const ServerRoute& route)
{
    if (!message)
        return;
    // Types at or beyond the table's size get no handler, the same as unset entries.
    TableEntry entry = message->type() < handlerTable_.size() ? handlerTable_[message->type()] : nullptr;
    if (entry == nullptr) {
        wxLogWarning("ClientDriver no handler function for msg %d", static_cast<int>(message->type()));
        return;
    }
    // Traces type and address, two digits each, only while the shared trace switch is on.
    if (tracing())
        wxLogMessage("d->u:%02d %02d", static_cast<int>(message->type()), static_cast<int>(message->address()));
    (this->*entry)(std::move(message), route);
}

bool ClientDriver::sendToServer(const ServerRoute& route, MessagePtr& message,
                                const ConnectionHandle::PrepareForServer& prepare)
{
    // The device's own handle is tried first. Without one, the connection manager looks the id up;
    // with no manager the send fails and the message stays with the caller.
    if (route.handle != nullptr)
        return route.handle->send(message, prepare);
    return connections_ != nullptr && connections_->sendMsgToConnection(route.connectionId, message, prepare);
}

void ClientDriver::handleHubLoginAckRouted(MessagePtr message, const ServerRoute& route)
{
    handleHubLoginAck(std::move(message), route.connectionId);
}

void ClientDriver::handleHubLoginAck(MessagePtr message, uint16_t)
{
    // Example: a 40-byte ack sets the version to its byte 34. An ack of 34 bytes or fewer leaves
    // the previous value, which is 255 until a version is read.
    if (message->size() > kLoginAckVersionAt)
        driverVersion_ = message->bytes()[kLoginAckVersionAt];
    wxLogInfo("Connected to the %s Driver (Version %d)", "Tovrenet", static_cast<int>(driverVersion_));
}

void ClientDriver::forwardMsgToServer(MessagePtr message, const ServerRoute& route)
{
    // A message no connection takes is freed here.
    sendToServer(route, message);
}

void ClientDriver::forwardForServerVersion(MessagePtr message, const ServerRoute& route)
{
    // Static, so one function object serves every message; the connection calls it with the
    // server's major, minor and revision, and it rewrites the type for that version.
    static const ConnectionHandle::PrepareForServer forVersion = [](MessageHeader& m, uint8_t major, uint8_t minor,
                                                                     uint8_t revision) {
        m.setType(messageTypeForServer(m.type(), {major, minor, revision}));
    };
    sendToServer(route, message, forVersion);
}

void ClientDriver::forwardWithLocalAck(MessagePtr message, const ServerRoute& route)
{
    // Without optimisation the kernel's request gets its answer from the server, like any
    // forwarded message.
    if (!optimizeIso_) {
        forwardMsgToServer(std::move(message), route);
        return;
    }
    // Built before the request leaves: the request is not ours afterwards.
    MessagePtr taken = buildLocalAck(*message, 0);
    MessagePtr refused = buildLocalAck(*message, kStatusNoDevice);
    const bool sent = sendToServer(route, message);
    // Example: a type 28 request the connection takes queues a 29 with status 0 for the kernel;
    // one it refuses queues a 29 with kStatusNoDevice.
    MessagePtr answer = sent ? std::move(taken) : std::move(refused);
    // Null when the ack could not be allocated; putting null would end the transmit thread.
    if (answer)
        driverTxPut(std::move(answer), route.connectionId);
}

// ---- bus handlers ---------------------------------------------------------------------

void ClientDriver::handleStopClientDriver(wxThreadEvent& event)
{
    // Skip lets other handlers of the stop event run as well.
    event.Skip();
    // Handlers are unbound first, so no bus event reaches the driver while its devices are
    // detached and its threads end; the connection manager is stopped only after that.
    unbindHandlers();
    stopUsingAllDevices();
    eventbus::post(ID_STOP_CONNECTION_MANAGER);
}

void ClientDriver::handleDriverConnectionChanged(wxThreadEvent& event)
{
    event.Skip();
    ConnectionEvent changed;
    // Only a change to the closed state is acted on.
    if (!eventbus::takePayload(event, changed) || changed.state != bits(LinkState::Closed))
        return;
    // The queue lock is taken inside this lock here, because driverTxPut is called while it is
    // held.
    std::lock_guard<std::mutex> lock(boundDevicesMutex_);
    for (auto it = boundDevices_.begin(); it != boundDevices_.end();) {
        if (SlotTable::connectionOf(it->first) == changed.connectionId) {
            // Queues one local unbind ack per device of the closed connection. The queue keeps its
            // order, so the transmit thread handles these before the forget message queued after
            // the loop.
            driverTxPut(buildLocalUnbindAck(SlotTable::addressOf(it->first)), changed.connectionId);
            it = boundDevices_.erase(it);
        } else {
            ++it;
        }
    }
    // Queued even when no device was bound, so the connection's slots are freed every time.
    driverTxPut(buildForgetConnection(changed.connectionId), changed.connectionId);
}

void ClientDriver::handleComPortAdded(wxThreadEvent& event)
{
    event.Skip();
    ComPortAddedPayload added;
    if (!eventbus::takePayload(event, added))
        return;
    std::lock_guard<std::mutex> lock(boundDevicesMutex_);
    for (const auto& entry : boundDevices_) {
        // Only the first bound device whose stored key matches gets the port name.
        if (entry.second != added.deviceKey)
            continue;
        AddressConnIdStringPayload port;
        port.address = SlotTable::addressOf(entry.first);
        port.connectionId = SlotTable::connectionOf(entry.first);
        port.string = added.portName;
        eventbus::postPayload(ID_SET_DEVICE_COM_PORT, port);
        break;
    }
}

void ClientDriver::compactIsoAnswerPut(MessagePtr message, uint16_t connectionId)
{
    // One that does not hold together still answers its request, as a failure.
    if (MessagePtr repacked = rebuildCompactIsoAck(*message))
        driverTxPut(std::move(repacked), connectionId);
}
