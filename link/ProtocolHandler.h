#pragma once

#include "link/MessageHeader.h"

#include <wx/event.h>
#include <wx/object.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

class Connection;
class ClientDriver;

// The dispatcher between one logged-in connection and the application:
// server messages run one at a time on its own thread through a table of
// handlers by type byte; 22 application ids build requests for its server.
class ProtocolHandler : public wxObject {
public:
    // Main thread: fills the table and binds the 22 ids.
    ProtocolHandler(Connection* connection, ClientDriver** driverHolder);
    // Stops the thread when it still runs. The ids must have been unbound.
    ~ProtocolHandler() override;
    ProtocolHandler(const ProtocolHandler&) = delete;
    ProtocolHandler& operator=(const ProtocolHandler&) = delete;

    void start();
    // Any thread; the handler takes the message. A null one ends the thread.
    void queueMsg(MessagePtr message);
    // Queues the end, waits for every earlier message to be handled.
    void stop();
    // Main thread.
    void unbindHandlers();

    bool isMassStorage(uint32_t address) const;

private:
    using MessageHandler = void (ProtocolHandler::*)(MessagePtr);
    using EventHandler = void (ProtocolHandler::*)(wxThreadEvent&);
    struct Binding {
        int id;
        EventHandler handler;
    };
    static const std::array<Binding, 22>& bindings();

    void rxThreadRoutine();
    uint16_t connectionId() const;
    void toDriver(MessagePtr message);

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
    void sendReverseClientMsg(bool add, wxThreadEvent& event);
    void sendEncrypted(bool alt, wxThreadEvent& event);
    // For the four address-only requests keyed by connection id.
    void sendAddressRequest(MessagePtr (*build)(uint32_t), wxThreadEvent& event, bool passOnWhenTaken);

    std::array<MessageHandler, 256> handlerTable{};
    std::mutex queueMutex;
    std::condition_variable queueCondition;
    std::deque<MessagePtr> queue;
    ClientDriver** driverHolder;
    Connection* connection;
    std::thread rxThread;
    mutable std::mutex massStorageMutex;
    std::set<uint32_t> massStorageAddresses;
    bool bound = false;
};
