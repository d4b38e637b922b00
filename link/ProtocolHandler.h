#pragma once

#include "core/EventSubscription.h"
#include "core/JoinableThread.h"
#include "core/StopSource.h"
#include "link/DriverHolder.h"
#include "link/InlineHandOff.h"
#include "link/MessageHeader.h"
#include "link/UseLedger.h"

#include <wx/event.h>
#include <wx/object.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

class Connection;

// The dispatcher between one logged-in connection and the application:
// server messages run one at a time, in order, through a table of handlers
// by type byte, on its own thread (a driver's answer with nothing ahead of it
// on the receiving thread); 22 application ids build requests for its server.
class ProtocolHandler : public wxObject {
public:
    // Bytes of messages the queue holds before queueMsg makes its caller
    // wait: the connection's receive thread then stops reading, and TCP
    // holds the server back instead of this process buffering what it sends.
    static constexpr size_t kQueueByteLimit = 64u << 20;
    // Data bytes of a message that becomes an application event (texts,
    // records, answers); longer ones are logged and dropped. Messages for
    // the client driver are not bound by it.
    static constexpr uint32_t kMaxEventDataLength = 1u << 20;
    // Data bytes of messages turned into events that may wait for the main
    // thread at once: past them the handler waits until the main thread has
    // caught up, so its event queue is bound as well.
    static constexpr size_t kMainThreadByteLimit = 4u << 20;
    // Bytes each message handled here counts for beyond its data, so that a
    // flood of small ones (acknowledgements carry a few bytes) is bound too.
    static constexpr size_t kMessageCost = 256;

    // Main thread: fills the table and binds the 22 ids.
    ProtocolHandler(Connection* connection, DriverHolder* driverHolder);
    // Stops the thread when it still runs. The ids must have been unbound.
    ~ProtocolHandler() override;
    ProtocolHandler(const ProtocolHandler&) = delete;
    ProtocolHandler& operator=(const ProtocolHandler&) = delete;

    void start();
    // Any thread; the handler takes the message. A null one ends the thread.
    // While the queue holds kQueueByteLimit bytes, waits until it drains
    // enough (an empty queue takes any message); gives up, dropping the
    // message, once `stop` is stopped. False when it gave up.
    bool queueMsg(MessagePtr message, StopSource* stop = nullptr);
    // The connection's receive thread: as queueMsg, but a server's answer for
    // the client driver is passed on by the calling thread when no message
    // is queued or being handled, sparing the handler thread's wake-up. The
    // other messages are always handled on the handler's thread.
    bool takeMsg(MessagePtr message, StopSource* stop);
    // Queues the end, waits for every earlier message to be handled.
    void stop();
    // Main thread.
    void unbindHandlers();

    bool isMassStorage(uint32_t address) const;
    // Bytes waiting in the queue.
    size_t queuedBytes() const;

private:
    using MessageHandler = void (ProtocolHandler::*)(MessagePtr);
    static const std::vector<EventBinding<ProtocolHandler>>& bindings();

    void rxThreadRoutine();
    uint16_t connectionId() const;
    void toDriver(MessagePtr message);
    bool becomesEvent(MessageHandler handler) const;
    // Logs the first acknowledgement that answers nothing of this client's.
    void dropUnasked(const char* what, uint32_t address);
    void handle(MessagePtr message);
    // Waits until the main thread has handled every event posted so far, or
    // the handler is stopping.
    void waitForMainThread();

    // Server messages, on the handler's thread.
    void forwardMsgToDriver(MessagePtr message);
    void handleServerUnbindAck(MessagePtr message);
    void handleCtrlTransferAck(MessagePtr message);
    void handleDeviceChangedMsg(MessagePtr message);
    void handleServerCoalescableMessage(MessagePtr message);
    void handleServerBindAck(MessagePtr message);
    void handleServerConfigChangedMsg(MessagePtr message);
    void handleServerMessage(MessagePtr message);
    void handlePowerPortAck(MessagePtr message);
    void handleStartServerAdminAck(MessagePtr message);
    void handleRemoteExecResponse(MessagePtr message);
    void handleListReverseClientsAckMsg(MessagePtr message);
    void handleUseDeviceMsg(MessagePtr message);
    void handleIsoTransferAck(MessagePtr message);
    void handleServerTextMsg(MessagePtr message);
    void handleTimeInUseAck(MessagePtr message);

    // Application events, on the main thread.
    void handlePerformUseDevice(wxThreadEvent& event);
    void handlePerformStopUsingDevice(wxThreadEvent& event);
    void handleRenameServer(wxThreadEvent& event);
    void handleRenameServerByHostPort(wxThreadEvent& event);
    void handleSendDeviceNickname(wxThreadEvent& event);
    void handleSendCustomEventToServer(wxThreadEvent& event);
    void handleSetPortPower(wxThreadEvent& event);
    void handleStartServerAdmin(wxThreadEvent& event);
    void handleSendEncryptedRequest(wxThreadEvent& event);
    void handleSendEncryptedRequestAlt(wxThreadEvent& event);
    void handleSendIgnoreDevice(wxThreadEvent& event);
    void handleAddReverseClient(wxThreadEvent& event);
    void handleRemoveReverseClient(wxThreadEvent& event);
    void handleSendDeviceText(wxThreadEvent& event);
    void handleListReverseClients(wxThreadEvent& event);
    void handleSendDeviceQuery(wxThreadEvent& event);
    void handleGetTimeInUse(wxThreadEvent& event);
    void handleSendDevicePassword(wxThreadEvent& event);
    void handleToggleLumeno(wxThreadEvent& event);
    void handleProtocolDeviceChanged(wxThreadEvent& event);
    void handleClaimPort(wxThreadEvent& event);
    void handleReleasePort(wxThreadEvent& event);

    std::array<MessageHandler, 256> handlerTable_{};
    mutable std::mutex queueMutex_;
    std::condition_variable queueCondition_;
    // Signalled when the queue has shrunk.
    std::condition_variable spaceCondition_;
    std::deque<MessagePtr> queue_;
    size_t queueBytes_ = 0;
    // Under queueMutex: a message is being handled by the handler thread, or
    // passed on by a caller of takeMsg; never both, which keeps the order.
    InlineHandOff handOff_;
    // Handler thread only.
    size_t postedSinceCaughtUp_ = 0;
    // Stopped by stop, which ends the wait for the main thread: that may be
    // the thread waiting for this handler.
    StopSource stopSource_;
    DriverHolder* driverHolder_;
    Connection* connection_;
    JoinableThread rxThread_;
    // Which acknowledgements answer this client's requests.
    UseLedger ledger_;
    mutable std::mutex massStorageMutex_;
    std::set<uint32_t> massStorageAddresses_;
    // Last, so it is unbound before the rest goes.
    EventSubscription subscription_;
};
